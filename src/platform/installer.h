// The self-update's installer: its local file name, how it is started, and the check of its
// publisher's signature, which must pass before it is started. Plain C++ (no Qt) so that the
// Windows side builds with the mingw-w64 cross compiler.
//
// Windows: "update.exe" run with "/s"; an Authenticode signature that Windows trusts
// (WinVerifyTrust, revocation checked) whose signing certificate has one of the configured
// SHA-256 thumbprints (several while the publisher renews its certificate).
// Linux: "update.run" run with "--silent"; the file carries its signature at its end:
//   <installer bytes> <DER CMS signature, detached, over the installer bytes>
//   <length of the CMS signature: 8 bytes, big-endian> "ORVIKSIG"
// and the CMS signer must be exactly the configured publisher certificate (PEM file).
// scripts/sign-installer.sh makes such a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
    // Windows: the SHA-256 thumbprints (hex) of the signing certificates accepted.
    std::vector<std::string> certificateSha256;
    std::string certificateFile; // Linux: the publisher's certificate (PEM)
};

// The thumbprints of one configured text: one, or several separated by commas, semicolons or
// line breaks (spaces and colons may stand between the hex digits of one, as certificate
// viewers show them). Empty pieces are left out.
std::vector<std::string> splitThumbprints(const std::string& text);

// The installer file, held open from its signature check until it has been started. Windows
// opens it without write or delete sharing, so while it is held nobody can change, replace or
// delete it, and the process started from its path runs the bytes that were checked. The check
// reads the held file, not the path. (Linux: see below.)
class HeldInstaller {
public:
    // The held file, or nothing with error set. The path is the system's own form (UTF-16 on
    // Windows), so that a folder with any letters in its name can be held.
    static std::unique_ptr<HeldInstaller> hold(const std::filesystem::path& path,
                                               std::string& error);
    ~HeldInstaller();
    HeldInstaller(const HeldInstaller&) = delete;
    HeldInstaller& operator=(const HeldInstaller&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Windows: the file's HANDLE; Linux: its file descriptor.
    std::intptr_t handle() const { return handle_; }

private:
    HeldInstaller(std::filesystem::path path, std::intptr_t handle)
        : path_(std::move(path)), handle_(handle) {}
    std::filesystem::path path_;
    std::intptr_t handle_;
};

// True when the held file carries a valid signature of publisher; otherwise false and error
// says why, in words for the user.
bool verifyInstallerSignature(const HeldInstaller& installer, const UpdatePublisher& publisher,
                              std::string& error);

#ifndef _WIN32
// Linux has no sharing modes that would lock the path, and another process of the same user
// could write into the file even while it is open, so the installer is checked and started as
// a copy nobody can change: it is downloaded into a folder only this user can write, created
// afresh without following links, held (hold() opens it the same way, wants a regular file of
// this user that no one else may write, and copies it into an in-memory file sealed against
// writing, growing and shrinking), verified from that copy in pieces (the signature must fill
// its declared length exactly) and started through the copy's descriptor.

// Opens folder (creating it with mode 0700 when missing), refusing a symbolic link and a folder
// owned by another user; a folder of this user that others may write is made private. Gives a
// descriptor, or -1 with error set.
int openPrivateFolder(const std::string& folder, std::string& error);
// A fresh installer file in the private folder, mode 0700, open for writing: whatever stood under
// kInstallerFileName is removed first, and the new file is created exclusively. -1 with error.
int createInstallerFile(const std::string& folder, std::string& error);

// A client that is not root cannot install the package itself: when the privileged helper's
// socket exists, the verified installer is handed to the helper as an open file. The helper
// copies it, checks its signature itself against the publisher's certificate installed with the
// package, and runs it as root with "--silent". Run as root, the client starts it itself.
bool installThroughHelper();
// Hands the held installer to the helper and waits for the installer's end (minutes, on a pool
// thread): true when it installed, otherwise false and error says why, in words for the user.
bool runThroughHelper(const HeldInstaller& installer, std::string& error);
// The publisher's certificate installed with the package, beside an installed client
// (../share/orvik-vpn/update-publisher.pem from its executable); empty when there is none.
std::string installedPublisherCertificate();
#endif

} // namespace orvik::platform
