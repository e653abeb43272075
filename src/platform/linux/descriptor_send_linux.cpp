/*
 * Builds one sendmsg() message whose control data carries the descriptors as SCM_RIGHTS, then
 * sends whatever bytes the socket did not take with plain send() calls until all are out.
 */
#include "platform/descriptor_send.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace orvik::platform {

bool sendWithDescriptors(int socket, std::string_view bytes, std::span<const int> descriptors) {
    if (bytes.empty()) {
        if (descriptors.empty())
            return true; // nothing to send
        errno = EINVAL;  // descriptors go with data: a stream socket sends no empty message
        return false;
    }
    // iovec wants a non-const pointer; sendmsg only reads from it.
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::vector<char> control; // operator new's alignment suits cmsghdr
    if (!descriptors.empty()) {
        // CMSG_SPACE includes alignment padding for the buffer, while cmsg_len takes the unpadded
        // CMSG_LEN; two descriptors carry 8 bytes of data.
        control.resize(CMSG_SPACE(sizeof(int) * descriptors.size()));
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0)
        return false;
    // The rest of a long line, without descriptors.
    std::size_t done = static_cast<std::size_t>(sent);
    while (done < bytes.size()) {
        const ssize_t more = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (more < 0)
            return false;
        // A send that takes nothing is reported as a broken pipe, so the loop cannot spin forever.
        if (more == 0) {
            errno = EPIPE;
            return false;
        }
        done += static_cast<std::size_t>(more);
    }
    return true;
}

} // namespace orvik::platform
