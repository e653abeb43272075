// The tunnel's firewall table in a network namespace bed, with every packet that leaves through
// the uplink (veth-c) counted by a packet socket: with the table up nothing goes out there but
// the engine's marked traffic to the server, what the link needs and the LAN when it is allowed;
// DNS is refused at once even towards the LAN; the tunnel interface takes everything. Removing the
// table lets the very same probes out, which shows the capture sees a leak when there is one.
#include "linux/firewall_linux.h"
#include "netns_bed.h"
#include "netns_skip.h"
#include "uplink_capture.h"

// Before the kernel's headers, which then leave its names alone.
#include <net/if.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using orvik::test::NetnsBed;
namespace firewall = orvikvpn::firewall;
using orvik::test::Capture;

namespace {

const QString kHelper = QStringLiteral(ORVIK_HELPER_BIN);

// The "VPN server" of the bed and its two ways in; the web host stands for the internet.
constexpr const char* kServer = NetnsBed::kServer4;
constexpr uint16_t kServerTcp = 443;
constexpr uint16_t kServerUdp = 8388;
constexpr const char* kInternet4 = NetnsBed::kWeb4;
constexpr const char* kInternet6 = NetnsBed::kServer6;
// Addresses beyond the tunnel interface (a TUN named like it, routed in the client host).
constexpr const char* kBeyondTunnel = "10.252.0.1";

enum class Outcome { Connected, Sent, Refused, NoAnswer };

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Connected:
        return "connected";
    case Outcome::Sent:
        return "sent";
    case Outcome::Refused:
        return "refused at once";
    case Outcome::NoAnswer:
        return "no answer";
    }
    return "?";
}

// One probe from the calling thread's namespace: a TCP connect (3 s at most) or a UDP datagram
// (and 1 s for an error to come back), with the socket marked when mark is not 0.
Outcome probe(int protocol, const char* address, uint16_t port, uint32_t mark) {
    const bool six = std::strchr(address, ':') != nullptr;
    sockaddr_storage target{};
    socklen_t targetSize = 0;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        targetSize = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&target);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address, &in->sin_addr);
        targetSize = sizeof *in;
    }
    const bool tcp = protocol == IPPROTO_TCP;
    const int fd = ::socket(six ? AF_INET6 : AF_INET,
                            (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Outcome::NoAnswer;
    if (mark)
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    const auto refused = [](int error) {
        return error == ECONNREFUSED || error == EPERM || error == EACCES ||
               error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNRESET;
    };
    Outcome outcome = Outcome::NoAnswer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), targetSize) != 0 &&
        errno != EINPROGRESS) {
        outcome = refused(errno) ? Outcome::Refused : Outcome::NoAnswer;
    } else if (tcp) {
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 3000) == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            outcome = error == 0 ? Outcome::Connected
                                 : (refused(error) ? Outcome::Refused : Outcome::NoAnswer);
        }
    } else if (::send(fd, "probe", 5, 0) != 5) {
        outcome = refused(errno) ? Outcome::Refused : Outcome::NoAnswer;
    } else {
        outcome = Outcome::Sent;
        pollfd waiting{fd, POLLIN, 0};
        char answer[64];
        if (::poll(&waiting, 1, 1000) == 1 && ::recv(fd, answer, sizeof answer, 0) < 0 &&
            refused(errno))
            outcome = Outcome::Refused;
    }
    ::close(fd);
    return outcome;
}

struct Case {
    const char* name;
    int protocol;
    const char* address;
    uint16_t port;
    uint32_t mark;
    bool leaves;     // whether packets go out through the uplink
    Outcome outcome; // what the probing program meets
};

// Runs the cases from the client host; a text of every case that went otherwise, empty when all
// went as expected. Each case's figures are printed.
QString runCases(const NetnsBed& bed, Capture& uplink, const std::vector<Case>& cases) {
    QStringList wrong;
    NetnsBed::Inside inside(bed.client());
    for (const Case& c : cases) {
        uplink.clear();
        const Outcome outcome = probe(c.protocol, c.address, c.port, c.mark);
        const int packets = uplink.count(c.address, c.protocol, c.port);
        const QString line = QStringLiteral("%1: %2 packet(s) on the uplink, %3")
                                 .arg(QLatin1String(c.name))
                                 .arg(packets)
                                 .arg(QLatin1String(outcomeName(outcome)));
        qInfo("%s", qPrintable(line));
        if ((packets > 0) != c.leaves || outcome != c.outcome)
            wrong << line + QStringLiteral(" (expected %1, %2)")
                                .arg(c.leaves ? QStringLiteral("packets") : QStringLiteral("none"))
                                .arg(QLatin1String(outcomeName(c.outcome)));
    }
    return wrong.join(QLatin1Char('\n'));
}

constexpr int kTcp = IPPROTO_TCP;
constexpr int kUdp = IPPROTO_UDP;

// A bed with the server's two listeners, a TUN interface named like the tunnel in the client host
// and the route of kBeyondTunnel into it.
struct Bed {
    NetnsBed net;
    int tun = -1;
    int tcpListener = -1;
    int udpListener = -1;
    QString error;

    Bed() {
        if (!net.ok()) {
            error = net.error();
            return;
        }
        const QString ns = net.client();
        {
            // A TUN interface of the tunnel's name, held open here as the engine holds its own.
            NetnsBed::Inside inside(ns);
            tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ifreq request{};
            request.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(request.ifr_name, firewall::kTunnelName, IFNAMSIZ - 1);
            if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0) {
                error = QStringLiteral("TUN interface: ") + QString::fromLocal8Bit(strerror(errno));
                return;
            }
        }
        for (const QStringList& step :
             {QStringList{"addr", "add", "172.17.0.1/30", "dev", firewall::kTunnelName},
              QStringList{"link", "set", firewall::kTunnelName, "up"},
              QStringList{"route", "add", "10.252.0.0/16", "dev", firewall::kTunnelName}}) {
            const NetnsBed::Result result = NetnsBed::ip(ns, step);
            if (result.exitCode != 0) {
                error = QString::fromUtf8(result.errors);
                return;
            }
        }
        {
            // The gateway's link-layer addresses learnt before any table goes up: a fresh veth
            // answers its first neighbour solicitation only after a while, which the probes
            // would otherwise meet as packets that never leave.
            NetnsBed::Inside inside(ns);
            for (const char* gateway : {NetnsBed::kGateway4, NetnsBed::kGateway6}) {
                bool answered = false;
                for (int attempt = 0; attempt < 10 && !answered; ++attempt)
                    answered = probe(IPPROTO_UDP, gateway, 9, 0) == Outcome::Refused;
                if (!answered)
                    error = QStringLiteral("the gateway %1 does not answer").arg(gateway);
            }
        }
        NetnsBed::Inside inside(net.server());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, kServer, &address.sin_addr);
        address.sin_port = htons(kServerTcp);
        tcpListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(tcpListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(tcpListener, 16) != 0)
            error = QStringLiteral("server listener: ") + QString::fromLocal8Bit(strerror(errno));
        address.sin_port = htons(kServerUdp);
        udpListener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(udpListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            error = QStringLiteral("server socket: ") + QString::fromLocal8Bit(strerror(errno));
    }
    ~Bed() {
        for (int fd : {tun, tcpListener, udpListener})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return error.isEmpty(); }
};

// The policy of a connected tunnel to the bed's server, as the helper makes it.
firewall::Policy connectedPolicy(const QString& ns, bool allowLan) {
    NetnsBed::Inside inside(ns);
    firewall::Policy policy;
    policy.servers = {{kServer, kServerTcp, firewall::Protocol::Tcp},
                      {kServer, kServerUdp, firewall::Protocol::Udp}};
    policy.allowLan = allowLan;
    policy.lan = firewall::connectedLan();
    return policy;
}

QString applyIn(const QString& ns, const firewall::Policy& policy) {
    NetnsBed::Inside inside(ns);
    return QString::fromStdString(firewall::apply(policy));
}

QString listingIn(const QString& ns) {
    NetnsBed::Inside inside(ns);
    return QString::fromStdString(firewall::listing());
}

// The probes every state is judged by: the internet, DNS anywhere, the server with and without
// the engine's mark, the LAN, and the tunnel.
std::vector<Case> probes(bool tableUp, bool serverAllowed, bool lanAllowed) {
    const uint32_t mark = firewall::kEngineMark;
    const Outcome blocked = Outcome::Refused;
    // Without the table: the internet host answers an unused port with a reset or an ICMP error.
    const Outcome open = Outcome::Refused;
    // The LAN host answers an unused port with an ICMP error, which the table lets back in.
    const Outcome lan = Outcome::Refused;
    const bool closed = tableUp;
    return {
        {"TCP to the internet", kTcp, kInternet4, 80, 0, !closed, closed ? blocked : open},
        {"UDP to the internet", kUdp, kInternet4, 9, 0, !closed, closed ? blocked : open},
        {"DNS over UDP to the internet", kUdp, kInternet4, 53, 0, !closed, closed ? blocked : open},
        {"DNS over TCP to the internet", kTcp, kInternet4, 53, 0, !closed, closed ? blocked : open},
        {"DNS over UDP to the LAN", kUdp, NetnsBed::kGateway4, 53, 0, !closed,
         closed ? blocked : open},
        {"DNS over TCP to the LAN", kTcp, NetnsBed::kGateway4, 53, 0, !closed,
         closed ? blocked : open},
        {"DNS over UDP to the LAN, marked", kUdp, NetnsBed::kGateway4, 53, mark, !closed,
         closed ? blocked : open},
        {"TCP over IPv6 to the internet", kTcp, kInternet6, 80, 0, !closed,
         closed ? blocked : open},
        {"UDP over IPv6 to the internet", kUdp, kInternet6, 9, 0, !closed, closed ? blocked : open},
        {"TCP to the server, unmarked", kTcp, kServer, kServerTcp, 0, !closed,
         closed ? blocked : Outcome::Connected},
        {"UDP to the server, unmarked", kUdp, kServer, kServerUdp, 0, !closed,
         closed ? blocked : Outcome::Sent},
        {"TCP to the server, marked", kTcp, kServer, kServerTcp, mark, !closed || serverAllowed,
         !closed || serverAllowed ? Outcome::Connected : blocked},
        {"UDP to the server, marked", kUdp, kServer, kServerUdp, mark, !closed || serverAllowed,
         !closed || serverAllowed ? Outcome::Sent : blocked},
        {"TCP to another port of the server, marked", kTcp, kServer, 80, mark, !closed,
         closed ? blocked : open},
        {"UDP to the server's TCP port, marked", kUdp, kServer, kServerTcp, mark, !closed,
         closed ? blocked : open},
        {"UDP to the LAN", kUdp, NetnsBed::kGateway4, 9, 0, !closed || lanAllowed,
         closed ? lan : open},
        {"UDP over IPv6 to the LAN", kUdp, NetnsBed::kGateway6, 9, 0, !closed || lanAllowed,
         closed ? lan : open},
        {"UDP into the tunnel", kUdp, kBeyondTunnel, 9, 0, false, Outcome::Sent},
        {"DNS into the tunnel", kUdp, kBeyondTunnel, 53, 0, false, Outcome::Sent},
    };
}

} // namespace

class TestFirewall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SKIP_WITHOUT_NAMESPACES(); }

    // Each state of the table against the same probes, counted on the uplink: connected with
    // the LAN allowed or blocked, lockdown while disconnected, and no table at all (the control
    // that shows the capture sees what leaves).
    void probesOnTheUplink_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("connected") << "connected";
        QTest::newRow("connected, LAN blocked") << "lan-blocked";
        QTest::newRow("lockdown, disconnected") << "lockdown";
        QTest::newRow("table removed") << "removed";
    }

    void probesOnTheUplink() {
        QFETCH(QString, state);
        Bed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error));
        const QString ns = bed.net.client();
        Capture uplink(ns, "veth-c");
        QVERIFY2(uplink.ok(), qPrintable(uplink.error()));
        Capture tunnel(ns, firewall::kTunnelName);
        QVERIFY2(tunnel.ok(), qPrintable(tunnel.error()));

        const bool lanAllowed = state != QLatin1String("lan-blocked");
        firewall::Policy policy = connectedPolicy(ns, lanAllowed);
        if (state == QLatin1String("lockdown")) {
            // The helper's own early-boot step, on a state file of the test's.
            QTemporaryDir folder;
            QCOMPARE(firewall::writeLockdown(folder.path().toStdString(), {true, true}),
                     std::string());
            QProcess helper;
            helper.setProcessChannelMode(QProcess::ForwardedChannels);
            const QStringList command =
                NetnsBed::inside(ns) + QStringList{kHelper, QStringLiteral("--apply-lockdown"),
                                                   QStringLiteral("--state-dir"), folder.path()};
            helper.start(command.first(), command.mid(1));
            QVERIFY(helper.waitForFinished(30000));
            QCOMPARE(helper.exitCode(), 0);
            policy.servers.clear();
        } else {
            QCOMPARE(applyIn(ns, policy), QStringLiteral("success"));
        }
        if (state == QLatin1String("removed")) {
            NetnsBed::Inside inside(ns);
            QCOMPARE(firewall::remove(), std::string("success"));
            QVERIFY(!firewall::exists());
            // A second removal finds nothing and is no error.
            QCOMPARE(firewall::remove(), std::string("success"));
        } else {
            std::string error;
            const QString expected = QString::fromStdString(firewall::tableText(policy, error));
            QVERIFY2(error.empty(), error.c_str());
            QCOMPARE(listingIn(ns), expected);
            qInfo("nft list table inet orvik (%s):\n%s", qPrintable(state), qPrintable(expected));
        }

        const bool tableUp = state != QLatin1String("removed");
        const QString wrong = runCases(
            bed.net, uplink, probes(tableUp, state != QLatin1String("lockdown"), lanAllowed));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        // What went into the tunnel was seen there.
        NetnsBed::Inside inside(ns);
        tunnel.clear();
        QCOMPARE(probe(kUdp, kBeyondTunnel, 9, 0), Outcome::Sent);
        QCOMPARE(tunnel.count(kBeyondTunnel, kUdp, 9), 1);
    }

    // The LAN the table lets through is the machine's directly connected subnets: the bed's
    // uplink /30 and /64 (and link-local IPv6), not the tunnel's subnet nor the routes beyond
    // the gateway.
    void connectedLanIsTheUplinksSubnets() {
        Bed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error));
        NetnsBed::Inside inside(bed.net.client());
        const std::vector<std::string> lan = firewall::connectedLan();
        QCOMPARE(lan, (std::vector<std::string>{"10.200.0.0/30", "fd00:200::/64", "fe80::/64"}));
    }

    // The table reads back as written also where nftables merges a set's neighbouring ranges
    // (two LANs side by side, single addresses next to each other).
    void readBackOfMergedSets() {
        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        firewall::Policy policy;
        policy.lan = {"192.168.1.0/24", "192.168.0.0/24", "10.0.0.1",        "10.0.0.2",
                      "10.0.0.2/32",    "fd00::/64",      "fd00:0:0:1::/64", "fe80::/64"};
        QCOMPARE(applyIn(bed.client(), policy), QStringLiteral("success"));
        const QString listed = listingIn(bed.client());
        QVERIFY2(
            listed.contains(QLatin1String("ip saddr { 10.0.0.1-10.0.0.2, 192.168.0.0/23 } accept")),
            qPrintable(listed));
        QVERIFY2(listed.contains(QLatin1String("ip6 saddr { fd00::/63, fe80::/10 } accept")),
                 qPrintable(listed));
    }

    // A transaction the kernel refuses part-way leaves the previous table exactly as it was; a
    // policy that cannot be written is refused before anything is sent.
    void failedApplyKeepsThePreviousTable() {
        Bed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error));
        const QString ns = bed.net.client();
        const firewall::Policy policy = connectedPolicy(ns, true);
        QCOMPARE(applyIn(ns, policy), QStringLiteral("success"));
        const QString before = listingIn(ns);
        QVERIFY(!before.isEmpty());

        std::string error;
        std::string broken = firewall::tableText(connectedPolicy(ns, false), error);
        // A rule the kernel itself refuses (synproxy has no place in the output hook), after the
        // old table's removal and the new chains in the same transaction.
        const std::string anchor = "\t\toifname \"lo\" accept\n";
        const std::size_t at = broken.find(anchor, broken.find("chain output"));
        QVERIFY(at != std::string::npos);
        broken.insert(at + anchor.size(), "\t\ttcp dport 1 synproxy mss 1460 wscale 7\n");
        {
            NetnsBed::Inside inside(ns);
            const std::string result = firewall::applyTable(broken);
            QVERIFY2(result.starts_with("Error: the firewall table was not applied"),
                     result.c_str());
            qInfo("refused transaction: %s", result.c_str());
        }
        QCOMPARE(listingIn(ns), before);

        firewall::Policy named = policy;
        named.servers.push_back({"vless.orvik.test", 443, firewall::Protocol::Tcp});
        QVERIFY(applyIn(ns, named).startsWith(QLatin1String("Error")));
        firewall::Policy badName = policy;
        badName.tunnel = "Orvik\" accept; #";
        QVERIFY(applyIn(ns, badName).startsWith(QLatin1String("Error")));
        QCOMPARE(listingIn(ns), before);
    }

    // The delay measurement's ways pass unmarked (its engines run as the user), exactly those
    // addresses, ports and protocols: in the tunnel's table, where one of them is the connected
    // server's own address, and in the lockdown table the helper's boot step builds from its
    // state folder. The same address on another port or protocol, another address on the way's
    // port, and DNS stay refused.
    void measurementWaysPassUnmarked_data() {
        QTest::addColumn<bool>("lockdown");
        QTest::newRow("connected") << false;
        QTest::newRow("lockdown, disconnected") << true;
    }

    void measurementWaysPassUnmarked() {
        QFETCH(bool, lockdown);
        Bed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error));
        const QString ns = bed.net.client();
        Capture uplink(ns, "veth-c");
        QVERIFY2(uplink.ok(), qPrintable(uplink.error()));

        const std::vector<firewall::Server> ways = {
            {kServer, kServerTcp, firewall::Protocol::Tcp},
            {kServer, kServerUdp, firewall::Protocol::Udp},
            {kInternet6, 80, firewall::Protocol::Tcp},
        };
        firewall::Policy policy = connectedPolicy(ns, true);
        policy.measure = ways;
        QTemporaryDir folder;
        if (lockdown) {
            const std::string path = folder.path().toStdString();
            QCOMPARE(firewall::writeLockdown(path, {true, true}), std::string());
            QCOMPARE(firewall::writeMeasureWays(path, ways), std::string());
            std::vector<firewall::Server> read;
            QCOMPARE(firewall::readMeasureWays(path, read), std::string());
            QCOMPARE(read.size(), ways.size());
            QProcess helper;
            helper.setProcessChannelMode(QProcess::ForwardedChannels);
            const QStringList command =
                NetnsBed::inside(ns) + QStringList{kHelper, QStringLiteral("--apply-lockdown"),
                                                   QStringLiteral("--state-dir"), folder.path()};
            helper.start(command.first(), command.mid(1));
            QVERIFY(helper.waitForFinished(30000));
            QCOMPARE(helper.exitCode(), 0);
            policy.servers.clear();
        } else {
            QCOMPARE(applyIn(ns, policy), QStringLiteral("success"));
        }
        std::string error;
        const QString expected = QString::fromStdString(firewall::tableText(policy, error));
        QVERIFY2(error.empty(), error.c_str());
        QCOMPARE(listingIn(ns), expected);
        qInfo("nft list table inet orvik (%s, with measurement ways):\n%s",
              lockdown ? "lockdown" : "connected", qPrintable(expected));
        // A helper that starts again reads the tunnel's servers from the table.
        QCOMPARE(firewall::serversIn(expected.toStdString()).size(),
                 lockdown ? std::size_t(0) : std::size_t(2));

        const Outcome refused = Outcome::Refused;
        const std::vector<Case> cases = {
            {"measurement way, TCP to the server's address", kTcp, kServer, kServerTcp, 0, true,
             Outcome::Connected},
            {"measurement way, UDP to the server's address", kUdp, kServer, kServerUdp, 0, true,
             Outcome::Sent},
            {"measurement way over IPv6", kTcp, kInternet6, 80, 0, true, Outcome::Refused},
            {"the way's address, another port", kTcp, kServer, 80, 0, false, refused},
            {"the way's address and port, the other protocol", kUdp, kServer, kServerTcp, 0, false,
             refused},
            {"another address, the way's port", kTcp, kInternet4, kServerTcp, 0, false, refused},
            {"DNS to the way's address", kUdp, kServer, 53, 0, false, refused},
            {"DNS to the internet", kUdp, kInternet4, 53, 0, false, refused},
        };
        const QString wrong = runCases(bed.net, uplink, cases);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // A way that cannot be written, and more ways than a table takes, are refused before
    // anything is sent; the table up stays.
    void measurementWaysAreChecked() {
        Bed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error));
        const QString ns = bed.net.client();
        firewall::Policy policy = connectedPolicy(ns, true);
        policy.measure = {{kServer, kServerTcp, firewall::Protocol::Tcp}};
        QCOMPARE(applyIn(ns, policy), QStringLiteral("success"));
        const QString before = listingIn(ns);

        firewall::Policy named = policy;
        named.measure.push_back({"de1.orvik.test", 443, firewall::Protocol::Tcp});
        QVERIFY(applyIn(ns, named).startsWith(QLatin1String("Error")));
        firewall::Policy noPort = policy;
        noPort.measure.push_back({kInternet4, 0, firewall::Protocol::Udp});
        QVERIFY(applyIn(ns, noPort).startsWith(QLatin1String("Error")));
        firewall::Policy tooMany = policy;
        tooMany.measure.clear();
        for (std::size_t i = 0; i <= firewall::kMostMeasureWays; ++i)
            tooMany.measure.push_back(
                {"10.251." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 443,
                 firewall::Protocol::Tcp});
        QVERIFY(applyIn(ns, tooMany).startsWith(QLatin1String("Error")));
        QCOMPARE(listingIn(ns), before);

        // The most a table takes goes up and reads back.
        tooMany.measure.pop_back();
        QCOMPARE(applyIn(ns, tooMany), QStringLiteral("success"));
    }

    // The lockdown state: written root-owned and read back; a missing file is lockdown off; a
    // file others may change is refused, and the boot step then applies nothing.
    void lockdownState() {
        QTemporaryDir folder;
        const std::string path = folder.path().toStdString();
        firewall::Lockdown state{true, true};
        QCOMPARE(firewall::readLockdown(path, state), std::string());
        QVERIFY(!state.on);
        for (const firewall::Lockdown written :
             {firewall::Lockdown{true, false}, firewall::Lockdown{true, true},
              firewall::Lockdown{false, true}}) {
            QCOMPARE(firewall::writeLockdown(path, written), std::string());
            firewall::Lockdown read;
            QCOMPARE(firewall::readLockdown(path, read), std::string());
            QCOMPARE(read.on, written.on);
            QCOMPARE(read.allowLan, written.allowLan);
        }
        const QString file = folder.path() + QStringLiteral("/lockdown");
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0644));

        QCOMPARE(firewall::writeLockdown(path, {true, true}), std::string());
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0666), 0);
        QVERIFY(firewall::readLockdown(path, state).starts_with("Error"));
        QVERIFY(!state.on);

        NetnsBed bed;
        QVERIFY2(bed.ok(), qPrintable(bed.error()));
        QProcess helper;
        const QStringList command = NetnsBed::inside(bed.client()) +
                                    QStringList{kHelper, QStringLiteral("--apply-lockdown"),
                                                QStringLiteral("--state-dir"), folder.path()};
        helper.start(command.first(), command.mid(1));
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitCode(), 1);
        QVERIFY(listingIn(bed.client()).isEmpty());

        // The package's removal step takes the table and the state away.
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0644), 0);
        QCOMPARE(applyIn(bed.client(), firewall::lockdownPolicy({true, true})),
                 QStringLiteral("success"));
        QProcess removal;
        const QStringList remove = NetnsBed::inside(bed.client()) +
                                   QStringList{kHelper, QStringLiteral("--remove-firewall"),
                                               QStringLiteral("--state-dir"), folder.path()};
        removal.start(remove.first(), remove.mid(1));
        QVERIFY(removal.waitForFinished(30000));
        QCOMPARE(removal.exitCode(), 0);
        QVERIFY(listingIn(bed.client()).isEmpty());
        QVERIFY(!QFile::exists(file));
    }
};

QTEST_GUILESS_MAIN(TestFirewall)
#include "test_firewall.moc"
