// The messages between the library and its guard, and the guard's removal of the connection
// document (lifetime_guard.h).
#include "lifetime_guard.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvikvpn {

// Sends one int32 as the whole payload and, when descriptor is non-negative, passes that
// descriptor as SCM_RIGHTS ancillary data. Returns 0 once all four bytes went out, else the errno
// of sendmsg, or EPROTO for a short send. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE,
// and EINTR retries.
int sendGuardMessage(int socket, int32_t value, int descriptor) {
    iovec data{&value, sizeof value};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Room for exactly one descriptor. It is attached only when one is given; otherwise
    // msg_control stays null from the zeroed msghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        std::memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    for (;;) {
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof value))
            return 0;
        if (sent < 0 && errno == EINTR)
            continue;
        return sent < 0 ? errno : EPROTO;
    }
}

// Returns 1 for a four-byte message, with descriptor set to the first passed descriptor or -1.
// Returns 0 when the peer has closed and -1 on a receive error. Messages of any other shape are
// skipped and the loop reads on.
int receiveGuardMessage(int socket, int32_t& value, int& descriptor) {
    descriptor = -1;
    for (;;) {
        value = 0;
        iovec data{&value, sizeof value};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        // Room for four descriptors. MSG_CMSG_CLOEXEC below marks every received descriptor
        // close-on-exec.
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // The count comes from the payload length, e.g. a cmsg_len of CMSG_LEN(8) gives two
            // descriptors.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // Only the first descriptor is kept; every later one is closed here so none leaks.
                if (descriptor < 0)
                    descriptor = fd;
                else
                    close(fd);
            }
        }
        // A zero-length read that still carried a descriptor is not taken as a close; it fails the
        // size check below and is dropped.
        if (got == 0 && descriptor < 0)
            return 0; // the other end has closed (a message is never empty)
        // A message of the wrong size or one flagged as truncated is discarded, together with its
        // descriptor.
        if (got != static_cast<ssize_t>(sizeof value) || (message.msg_flags & MSG_TRUNC)) {
            // Not a message of the library: dropped, with whatever came with it.
            if (descriptor >= 0)
                close(descriptor);
            descriptor = -1;
            continue;
        }
        return 1;
    }
}

// Opens lib_win with O_PATH and O_NOFOLLOW, so a link in the folder's place fails instead of being
// followed. config.json is checked with AT_SYMLINK_NOFOLLOW and unlinked only when it is a regular
// file. Returns the empty text when there is no file, "removed ..." on success, or a problem text.
std::string removeConnectionDocument(int workFolder) {
    const int folder = openat(workFolder, "lib_win", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return std::string("lib_win is not a folder to enter: ") + std::strerror(errno);
    std::string done;
    struct stat info {};
    if (fstatat(folder, "config.json", &info, AT_SYMLINK_NOFOLLOW) != 0)
        done = errno == ENOENT ? "" : std::string("lib_win/config.json: ") + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        done = "lib_win/config.json is not a plain file; left alone";
    else if (unlinkat(folder, "config.json", 0) == 0)
        done = "removed lib_win/config.json";
    else
        done = std::string("lib_win/config.json: ") + std::strerror(errno);
    close(folder);
    return done;
}

} // namespace orvikvpn
