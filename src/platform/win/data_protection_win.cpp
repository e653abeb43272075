// Windows: the per-user data protection API; the protected bytes are kept as Base64.
#include "platform/data_protection.h"

// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <wincrypt.h>

#include <cstring>

namespace orvik::platform {
namespace {

// Two calls: the first, with no buffer, returns the length including the terminating zero. The
// second writes the text and returns the length without that zero, hence the final resize.
bool toBase64(const unsigned char* data, unsigned long size, std::string& out) {
    DWORD chars = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &chars) || chars == 0)
        return false;
    out.assign(chars, '\0');
    if (!CryptBinaryToStringA(data, size, flags, out.data(), &chars))
        return false;
    out.resize(chars);
    return true;
}

// Same two-call pattern: the first call asks for the decoded size, the second decodes into a
// buffer of that size. Either call failing gives false.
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
    // The encoder is passed in. The makeDataProtector overload taking a string uses toBase64; the
    // other takes the caller's own encoder.
    explicit WindowsProtector(ProtectedTextEncoder encode) : encode_(encode) {}

    std::optional<std::string> protect(const std::string& plain, std::string& error) override {
        DATA_BLOB in{static_cast<DWORD>(plain.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
        DATA_BLOB out{};
        // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt.
        if (!CryptProtectData(&in, L"Orvik VPN keys", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            error = "CryptProtectData failed: " + std::to_string(GetLastError());
            return std::nullopt;
        }
        // A text that is not the sealed bytes would replace the stored keys with nothing
        // readable: it is refused, and the caller keeps what it has.
        std::string text;
        std::string back;
        // The text is decoded back and compared byte for byte with the sealed bytes before
        // anything is returned. An encoder that fails, returns nothing, or alters a byte is
        // refused here.
        const bool encoded = encode_(out.pbData, out.cbData, text) && !text.empty() &&
                             fromBase64(text, back) && back.size() == out.cbData &&
                             std::memcmp(back.data(), out.pbData, out.cbData) == 0;
        // The sealed blob is freed whether or not the encoding passed.
        LocalFree(out.pbData);
        if (!encoded) {
            error = "the protected keys cannot be encoded as text";
            return std::nullopt;
        }
        // The prefix marks a protected value, and unprotect refuses any text without it.
        return std::string(kProtectedPrefix) + text;
    }

    std::optional<std::string> unprotect(const std::string& text, std::string& error) override {
        const std::string prefix = kProtectedPrefix;
        std::string raw;
        // A missing prefix and bad Base64 give the same error.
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
        // The plaintext in the system's buffer is wiped before that buffer is freed.
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return plain;
    }

private:
    ProtectedTextEncoder encode_;
};

} // namespace

// The string argument is not used.
std::unique_ptr<DataProtector> makeDataProtector(const std::string&) {
    return std::make_unique<WindowsProtector>(toBase64);
}

std::unique_ptr<DataProtector> makeDataProtector(ProtectedTextEncoder encode) {
    return std::make_unique<WindowsProtector>(encode);
}

} // namespace orvik::platform
