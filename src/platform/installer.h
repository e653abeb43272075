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

#ifndef _WIN32
// The installer is checked and started as one open file, never by a path that someone else
// could change in between: it is downloaded into a folder only this user can write, opened
// without following symbolic links, verified from the open descriptor and started through it.

// Opens folder (creating it with mode 0700 when missing), refusing a symbolic link and a folder
// owned by another user; a folder of this user that others may write is made private. Gives a
// descriptor, or -1 with error set.
int openPrivateFolder(const std::string& folder, std::string& error);
// A fresh installer file in the private folder, mode 0700, open for writing: whatever stood under
// kInstallerFileName is removed first, and the new file is created exclusively. -1 with error.
int createInstallerFile(const std::string& folder, std::string& error);
// The installer in the private folder, open read-only: a regular file of this user that no one
// else may write, reached without following links. -1 with error ("missing" set when there is
// none).
int openInstallerFile(const std::string& folder, std::string& error, bool* missing = nullptr);
// As above, from an open installer; the signature must fill its declared length exactly, and the
// installer is read in pieces, whatever its size.
bool verifyInstallerSignature(int fd, const UpdatePublisher& publisher, std::string& error);
#endif

} // namespace orvik::platform
