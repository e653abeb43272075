// The self-update's installer: its local file name, how it is started, and the check of its
// publisher's signature, which must pass before it is started. Plain C++ (no Qt) so that the
// Windows side builds with the mingw-w64 cross compiler.
//
// Windows: "update.exe" run with "/s"; an Authenticode signature that Windows trusts
// (WinVerifyTrust) whose signer's name is the configured publisher name.
// Linux: "update.run" run with "--silent"; the file carries its signature at its end:
//   <installer bytes> <DER CMS signature, detached, over the installer bytes>
//   <length of the CMS signature: 8 bytes, big-endian> "ORVIKSIG"
// and the CMS signer must be exactly the configured publisher certificate (PEM file).
// scripts/sign-installer.sh makes such a file.
#pragma once

#include <string>
#include <vector>

namespace orvik::platform {

#ifdef _WIN32
inline constexpr const char* kInstallerFileName = "update.exe";
inline const std::vector<std::string> kInstallerArguments{"/s"};
#else
inline constexpr const char* kInstallerFileName = "update.run";
inline const std::vector<std::string> kInstallerArguments{"--silent"};
#endif

// Trailer marker of a signed Linux installer.
inline constexpr char kSignatureMagic[] = "ORVIKSIG";

struct UpdatePublisher {
    std::string name;            // Windows: the signer's name (certificate subject)
    std::string certificateFile; // Linux: the publisher's certificate (PEM)
};

// True when the file at path carries a valid signature of publisher; otherwise false and error
// says why, in words for the user.
bool verifyInstallerSignature(const std::string& path, const UpdatePublisher& publisher,
                              std::string& error);

} // namespace orvik::platform
