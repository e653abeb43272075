/*
 * Finds the folder holding the native library and engine beside the executable and, in most cases,
 * moves the working directory into a per-user state folder. The exception is a build folder's
 * program started where lib_win/ already holds the library. enterRuntimeFolder drives the steps in
 * order: engineFolderBeside picks the folder and makeFolders creates the state folder's parents.
 * openOwnFolder then opens the state folder and its lib_win/ by descriptor, checking owner and
 * mode. linkInto points symlinks at the library and engine, and fchdir enters the folder.
 */
#include "platform/runtime_folder.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::platform {
namespace {

bool isFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Makes every missing folder of an absolute path, new ones readable by the user only.
bool makeFolders(const std::string& path) {
    // The search starts at index 1 so the leading slash gives no empty part. For /a/b, the first
    // pass makes /a; the next find returns npos, so substr makes /a/b and the loop returns.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Opens a folder of ours below parent (made when missing): a real folder, not a link, owned by
// this user, and from now on mode 0700. -1 with errno set otherwise.
int openOwnFolder(int parent, const char* name) {
    // An existing entry is accepted here; the O_NOFOLLOW, O_DIRECTORY and ownership checks below
    // decide whether it is usable.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    // Only the permission bits are compared, so an owned folder with a wider mode is narrowed to
    // 0700 rather than refused.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// folder/name as a link to target, replacing a link or file that is something else.
bool linkInto(int folder, const char* name, const std::string& target) {
    char current[PATH_MAX];
    // readlinkat writes no terminating zero, so length builds the string. A link already pointing
    // at target is left alone; otherwise whatever has the name is removed and the link is made
    // anew.
    const ssize_t length = ::readlinkat(folder, name, current, sizeof current - 1);
    if (length >= 0 && std::string(current, static_cast<std::size_t>(length)) == target)
        return true;
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
        return false;
    return ::symlinkat(target.c_str(), folder, name) == 0;
}

} // namespace

std::string engineFolderBeside(const std::string& executableFolder) {
    for (const std::string& candidate :
         {executableFolder + "/lib_win", executableFolder + "/" + kInstalledLibraryFolder}) {
        if (isFile(candidate + "/" + kLibraryFileName))
            return canonical(candidate);
    }
    return {};
}

std::string userStateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/orvik-vpn";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/orvik-vpn";
    return {};
}

RuntimeFolder enterRuntimeFolder(const std::string& executableFolder) {
    RuntimeFolder result;
    result.engineFolder = engineFolderBeside(executableFolder);
    if (result.engineFolder.empty())
        return result;
    // A library found in the executable's own lib_win/ marks a build folder. If the current
    // directory also has lib_win/ with the library, the directory is kept and workingFolder stays
    // empty.
    const bool buildFolder = result.engineFolder == canonical(executableFolder + "/lib_win");
    if (buildFolder && isFile(std::string("lib_win/") + kLibraryFileName))
        return result;

    const std::string folder = userStateFolder();
    if (folder.empty()) {
        result.error = "no folder for the program's files: neither XDG_STATE_HOME nor HOME is set";
        return result;
    }
    // userStateFolder returns an absolute path ending in /orvik-vpn, so this slash precedes the
    // last part. makeFolders makes only the parents; the last part goes through openOwnFolder,
    // which checks its owner and mode.
    const std::size_t slash = folder.rfind('/');
    const std::string parentPath = folder.substr(0, slash);
    if (!makeFolders(parentPath)) {
        result.error = errnoText(parentPath);
        return result;
    }
    const int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each step runs only when the one before gave a descriptor, so the single check on libWin
    // covers all three, and the message names the folder that failed.
    const int own = parent < 0 ? -1 : openOwnFolder(parent, folder.c_str() + slash + 1);
    const int libWin = own < 0 ? -1 : openOwnFolder(own, "lib_win");
    if (libWin < 0) {
        result.error = errnoText(own < 0 ? folder : folder + "/lib_win");
    } else if (!linkInto(libWin, kLibraryFileName, result.engineFolder + "/" + kLibraryFileName) ||
               !linkInto(libWin, kEngineFileName, result.engineFolder + "/" + kEngineFileName)) {
        result.error = errnoText(folder + "/lib_win");
    } else if (::fchdir(own) != 0) {
        result.error = errnoText(folder);
    } else {
        result.workingFolder = folder;
    }
    // Every descriptor opened above is closed here, on success and on each failure alike.
    for (int fd : {libWin, own, parent}) {
        if (fd >= 0)
            ::close(fd);
    }
    return result;
}

} // namespace orvik::platform
