// The installer's private folder and file on Linux: everything through descriptors, no symbolic
// link followed, so the file that is verified is the file that is started.
#include "platform/installer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::platform {
namespace {

// Joins a description with the system's text for an errno value.
std::string describe(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

int openPrivateFolder(const std::string& folder, std::string& error) {
    // An existing path (EEXIST) is kept; whether it suits is judged after opening.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = describe("the download folder cannot be made", errno);
        return -1;
    }
    // O_NOFOLLOW and O_DIRECTORY make a symbolic link or a non-folder at the path fail here.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = describe("the download folder cannot be opened", errno);
        return -1;
    }
    struct stat info {};
    // The check uses the opened descriptor, so it concerns the very folder that is returned, which
    // must belong to the effective user.
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        error = "the download folder belongs to someone else";
        ::close(fd);
        return -1;
    }
    // Group and other permission bits are removed only when present.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        error = describe("the download folder cannot be made private", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int createInstallerFile(const std::string& folder, std::string& error) {
    const int dir = openPrivateFolder(folder, error);
    if (dir < 0)
        return -1;
    // Removed through the folder descriptor; a missing file (ENOENT) is fine.
    if (::unlinkat(dir, kInstallerFileName, 0) != 0 && errno != ENOENT) {
        error = describe("the old installer cannot be removed", errno);
        ::close(dir);
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: if anything, even a link, appears under the name after the removal,
    // creation fails instead of reusing it.
    const int fd = ::openat(dir, kInstallerFileName,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    // errno is saved because close() may change it.
    const int failure = errno;
    ::close(dir);
    if (fd < 0) {
        error = describe("the installer cannot be written", failure);
        return -1;
    }
    return fd;
}

} // namespace orvik::platform
