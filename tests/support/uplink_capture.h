// Counts what a network namespace sends out through one of its interfaces: an AF_PACKET socket
// opened inside the namespace, read after the probes. A probe the firewall refuses counts 0.
#pragma once

#include "netns_bed.h"

// Before linux/if_arp.h: the C library's net/if.h must come first.
#include <net/if.h>

#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvik::test {

// Counts the frames a namespace sends out through one interface (an AF_PACKET socket, opened
// inside the namespace): the IP packets to one address, protocol and port.
class Capture {
public:
    Capture(const QString& ns, const char* interface) {
        NetnsBed::Inside inside(ns);
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(interface));
        if (fd_ < 0 || where.sll_ifindex == 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            error_ = QStringLiteral("capture on %1: %2")
                         .arg(QLatin1String(interface), QString::fromLocal8Bit(strerror(errno)));
    }
    ~Capture() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    // Forgets what was captured so far.
    void clear() { count(nullptr, 0, 0); }

    // The outgoing packets captured since the last call to the address, protocol and port.
    int count(const char* address, int protocol, uint16_t port) {
        unsigned char wanted[16] = {};
        const int family = address && std::strchr(address, ':') ? AF_INET6 : AF_INET;
        if (address)
            inet_pton(family, address, wanted);
        int found = 0;
        unsigned char frame[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_, frame, sizeof frame, 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0)
                break;
            if (from.sll_pkttype != PACKET_OUTGOING || !address)
                continue;
            const std::size_t start = from.sll_hatype == ARPHRD_ETHER ? 14 : 0;
            const unsigned char* ip = frame + start;
            const std::size_t size = static_cast<std::size_t>(got) - start;
            int nextHeader = -1;
            const unsigned char* destination = nullptr;
            const unsigned char* transport = nullptr;
            if (family == AF_INET && size >= 20 && (ip[0] >> 4) == 4) {
                nextHeader = ip[9];
                destination = ip + 16;
                transport = ip + (ip[0] & 0x0F) * 4;
            } else if (family == AF_INET6 && size >= 40 && (ip[0] >> 4) == 6) {
                nextHeader = ip[6];
                destination = ip + 24;
                transport = ip + 40;
            }
            if (!destination || nextHeader != protocol ||
                std::memcmp(destination, wanted, family == AF_INET ? 4 : 16) != 0 ||
                transport + 4 > frame + got)
                continue;
            if (((transport[2] << 8) | transport[3]) == port)
                ++found;
        }
        return found;
    }

private:
    int fd_ = -1;
    QString error_;
};

} // namespace orvik::test
