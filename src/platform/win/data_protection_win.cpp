// Windows: the per-user data protection API; the protected bytes are kept as Base64.
#include "platform/data_protection.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <wincrypt.h>

namespace orvik::platform {
namespace {

std::string toBase64(const BYTE* data, DWORD size) {
    DWORD chars = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &chars))
        return {};
    std::string out(chars, '\0');
    if (!CryptBinaryToStringA(data, size, flags, out.data(), &chars))
        return {};
    out.resize(chars);
    return out;
}

bool fromBase64(const std::string& text, std::string& out) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr))
        return false;
    out.resize(size);
    return CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(out.data()), &size, nullptr, nullptr) != 0;
}

class WindowsProtector final : public DataProtector {
public:
    std::optional<std::string> protect(const std::string& plain, std::string& error) override {
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        if (!CryptProtectData(&in, L"Orvik VPN keys", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            error = "CryptProtectData failed: " + std::to_string(GetLastError());
            return std::nullopt;
        }
        std::string text = toBase64(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return std::string(kProtectedPrefix) + text;
    }

    std::optional<std::string> unprotect(const std::string& text, std::string& error) override {
        const std::string prefix = kProtectedPrefix;
        std::string raw;
        if (text.compare(0, prefix.size(), prefix) != 0 ||
            !fromBase64(text.substr(prefix.size()), raw)) {
            error = "protected value is damaged";
            return std::nullopt;
        }
        DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                &out)) {
            error = "CryptUnprotectData failed: " + std::to_string(GetLastError());
            return std::nullopt;
        }
        std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return plain;
    }
};

} // namespace

std::unique_ptr<DataProtector> makeDataProtector(const std::string&) {
    return std::make_unique<WindowsProtector>();
}

} // namespace orvik::platform
