// Counts what a network namespace sends out through one of its interfaces: an AF_PACKET socket
// opened inside the namespace, read after the probes. A probe the firewall refuses counts 0.
#pragma once

#include "netns_bed.h"

#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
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

    } // namespace orvik::test
