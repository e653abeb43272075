// The privileged helper's check of an update, done beside its loop: a child copies the installer
// it was handed into a sealed in-memory file, checks the publisher's signature on that copy and
// compares the version the signed installer names with the installed one. The loop watches the
// child by its pidfd, with a deadline, and runs only a copy the child passed.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace orvikvpn::helper {

// The largest installer taken (told by fstat before anything is copied).
inline constexpr std::uint64_t kMostUpdateBytes = 256ull * 1024 * 1024;
// How long copying and checking it may take.
inline constexpr int kUpdateCheckDeadlineMs = 60000;
// How the signed installer names its version: a line version='1.2.4' among its first bytes.
inline constexpr const char* kVersionLine = "version='";
inline constexpr std::size_t kVersionLookBytes = 4096;

struct UpdateCheck {
    pid_t child = -1;
    int pidfd = -1;  // readable once the child has ended
    int report = -1; // the child's verdict: "ok <version>" or the reason it refused
    int copy = -1;   // the sealed copy, filled by the child
    long long deadline = 0;
};

// Starts the check of the installer source (a regular file, already bounded in size) against the
// publisher's certificate; the installed version is that of the package that holds helperPath,
// else builtVersion. Empty, or why it could not start.
std::string startUpdateCheck(int source, const std::string& certificate,
                             const std::string& helperPath, const std::string& builtVersion,
                             UpdateCheck& check);
// The verdict of a check whose child has ended: empty when the copy in check.copy (kept open) may
// run, with version set to its version; else why not (the copy closed).
std::string updateCheckVerdict(UpdateCheck& check, std::string& version);
// Ends a check that is no longer wanted or has run out of time.
void abandon(UpdateCheck& check);

// Debian's order of versions ([epoch:]upstream[-revision]): below 0 when a is older than b.
int compareVersions(const std::string& a, const std::string& b);
// The version a signed installer names (kVersionLine among its first kVersionLookBytes); empty
// with error set when it names none.
std::string namedVersion(int fd, std::string& error);
// The installed version: of the package orvik-vpn when dpkg lists helperPath among its files,
// else builtVersion.
std::string installedVersion(const std::string& helperPath, const std::string& builtVersion);

} // namespace orvikvpn::helper
