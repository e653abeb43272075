// Windows: Authenticode. WinVerifyTrust must accept the file's embedded signature, with the
// revocation of every certificate of the chain checked, and the signer's certificate must be the
// publisher's (its SHA-256 thumbprint one of the configured values). Links with wintrust, crypt32
// and bcrypt.
#include "platform/installer.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <algorithm>
#include <cctype>

namespace orvik::platform {
namespace {

// Several statuses share one message; any status not listed keeps its numeric code in the text,
// printed as a signed decimal, so unexpected failures can still be told apart.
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
    case CRYPT_E_REVOKED:
        return "the installer's signing certificate was revoked";
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK:
        return "the revocation of the installer's signing certificate cannot be checked";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
        return "the installer's signature is not trusted";
    default:
        return "the installer's signature is not valid (" + std::to_string(status) + ")";
    }
}

// The configured thumbprint as 64 lower-case hex digits (spaces and colons allowed between),
// or empty when it is not one.
std::string normalThumbprint(const std::string& text) {
    // Spaces and colons are skipped wherever they stand, any other non-hex character rejects the
    // whole text, and letters are lower-cased: "AB:CD:…" with 32 pairs gives 64 digits. The length
    // is checked only after stripping, so 63 or 65 digits give empty.
    std::string hex;
    for (char c : text) {
        if (c == ' ' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return hex.size() == 64 ? hex : std::string();
}

// Any BCrypt failure returns an empty string. The caller passes it on, and the empty signer is
// then refused as not the publisher's.
std::string sha256Hex(const BYTE* data, DWORD size) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return {};
    BYTE digest[32] = {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Each step runs only if the previous one succeeded. The hash handle is destroyed only when it
    // was created, and the provider is always closed before returning.
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    ok = ok && BCryptHashData(hash, const_cast<BYTE*>(data), size, 0) == 0 &&
         BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok)
        return {};
    // Each byte becomes two digits, high nibble first (0x3f gives "3f"), so 32 bytes give 64
    // lower-case digits. That is the same form normalThumbprint produces, so the two compare as
    // plain strings.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The SHA-256 thumbprint of the certificate that signed the verified file.
std::string signerThumbprint(HANDLE stateData) {
    // The state data is readable only between the WTD_STATEACTION_VERIFY and WTD_STATEACTION_CLOSE
    // calls. Signer 0 is the primary signer, and certificate 0 of its chain is the signer's own
    // certificate.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
    if (!provider)
        return {};
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (!signer)
        return {};
    CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
    if (!certificate || !certificate->pCert)
        return {};
    return sha256Hex(certificate->pCert->pbCertEncoded, certificate->pCert->cbCertEncoded);
}

} // namespace

// The file is opened with FILE_SHARE_READ only, so while it is held, any other open for writing or
// deleting fails. On failure the result is null with error set.
std::unique_ptr<HeldInstaller> HeldInstaller::hold(const std::filesystem::path& path,
                                                   std::string& error) {
    // Others may read the file (the system does to start it), but neither write nor delete it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A sharing violation means another process already has the file open in a way this share
        // mode cannot coexist with.
        error = code == ERROR_SHARING_VIOLATION
                    ? "the installer is still open in another program"
                    : "the installer cannot be read (" + std::to_string(code) + ")";
        return nullptr;
    }
    return std::unique_ptr<HeldInstaller>(
        new HeldInstaller(path, reinterpret_cast<std::intptr_t>(file)));
}

// Closes the handle that hold opened and stored as an integer.
HeldInstaller::~HeldInstaller() {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Every configured thumbprint is checked first, so one malformed entry fails the whole check even
// when another entry would match. An empty list also fails.
bool verifyInstallerSignature(const HeldInstaller& installer, const UpdatePublisher& publisher,
                              std::string& error) {
    std::vector<std::string> accepted;
    for (const std::string& configured : publisher.certificateSha256) {
        const std::string thumbprint = normalThumbprint(configured);
        if (thumbprint.empty()) {
            error = "the configured publisher thumbprint is not a SHA-256 hash";
            return false;
        }
        accepted.push_back(thumbprint);
    }
    if (accepted.empty()) {
        error = "no update publisher is configured";
        return false;
    }

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = installer.path().c_str();
    // Giving the held handle makes WinVerifyTrust read the very file that is kept open, not
    // whatever the path names at that moment.
    file.hFile = reinterpret_cast<HANDLE>(installer.handle());

    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file;
    // WTD_STATEACTION_VERIFY keeps the state data open after the call, so the signer's certificate
    // can still be read below.
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    trust.dwProvFlags = WTD_SAFER_FLAG | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window means WinVerifyTrust shows no interactive UI.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    bool ok = false;
    if (status != ERROR_SUCCESS) {
        error = trustFailure(status);
    } else if (const std::string signer = signerThumbprint(trust.hWVTStateData);
               signer.empty() ||
               std::find(accepted.begin(), accepted.end(), signer) == accepted.end()) {
        error = "the installer is not signed by the publisher";
    } else {
        ok = true;
    }
    // The close step runs on every path, after signerThumbprint has read the state, and releases
    // the state that the verify step kept open.
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return ok;
}

} // namespace orvik::platform
