// Per-user protection of secrets at rest. Windows uses the data protection API bound to the
// user's account; Linux uses AES-256-GCM with a random key in a file only the user can read.
// Plain C++ (no Qt) so that the Windows side builds with the mingw-w64 cross compiler.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvik::platform {

class DataProtector {
public:
    virtual ~DataProtector() = default;
    // Text-safe protected form of plain, or nothing with error set.
    virtual std::optional<std::string> protect(const std::string& plain, std::string& error) = 0;
    // Plain text back from protect()'s form, or nothing with error set.
    virtual std::optional<std::string> unprotect(const std::string& text, std::string& error) = 0;
};

// Every protected text starts with this marker, so a plain value from an older store is told
// apart from a protected one.
inline constexpr const char* kProtectedPrefix = "orvik-protected:1:";

// keyFolder: where the Linux key file lives (the client's application-data folder).
std::unique_ptr<DataProtector> makeDataProtector(const std::string& keyFolder);

#ifdef _WIN32
// The text-safe encoding of the protected bytes (Base64); false when it fails. Whatever it
// gives, the protector keeps only a text that decodes back to the very bytes it protected.
using ProtectedTextEncoder = bool (*)(const unsigned char* data, unsigned long size,
                                      std::string& text);
// The Windows protector with another encoder (the default is the system's Base64).
std::unique_ptr<DataProtector> makeDataProtector(ProtectedTextEncoder encode);
#endif

} // namespace orvik::platform
