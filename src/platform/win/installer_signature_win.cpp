// Windows: Authenticode. WinVerifyTrust must accept the file's embedded signature, and the
// signer's certificate must name the configured publisher. Links with wintrust and crypt32.
#include "platform/installer.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

namespace orvik::platform {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size);
    return out;
}

std::string trustFailure(LONG status) {
    switch (status) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
        return "the installer is not signed";
    case TRUST_E_BAD_DIGEST:
        return "the installer was changed after it was signed";
    case CERT_E_EXPIRED:
        return "the installer's signing certificate has expired";
    case CERT_E_REVOKED:
        return "the installer's signing certificate was revoked";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
        return "the installer's signature is not trusted";
    default:
        return "the installer's signature is not valid (" + std::to_string(status) + ")";
    }
}

// The simple display name of the certificate that signed the verified file.
std::wstring signerName(HANDLE stateData) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
    if (!provider)
        return {};
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer)
        return {};
    CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
    if (!certificate || !certificate->pCert)
        return {};
    const DWORD size = CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                          nullptr, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring name(size, L'\0');
    CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                       size);
    name.resize(size - 1);
    return name;
}

} // namespace

bool verifyInstallerSignature(const std::string& path, const UpdatePublisher& publisher,
                              std::string& error) {
    if (publisher.name.empty()) {
        error = "no update publisher is configured";
        return false;
    }
    const std::wstring widePath = widen(path);

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = widePath.c_str();

    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    trust.dwProvFlags = WTD_SAFER_FLAG;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    bool ok = false;
    if (status != ERROR_SUCCESS) {
        error = trustFailure(status);
    } else if (signerName(trust.hWVTStateData) != widen(publisher.name)) {
        error = "the installer is not signed by the publisher";
    } else {
        ok = true;
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return ok;
}

} // namespace orvik::platform
