/*
 * Builds and tears down the two-namespace bed by running the ip command as child processes, each
 * given at most 15 seconds, and reads ip's JSON output for queries. The constructor first removes
 * beds of dead processes, then adds both namespaces, writes the client's hosts and resolv.conf
 * under /etc/netns, and chains the setup commands through step(), which stops at the first failure
 * and keeps its message in error_. Namespace names carry the creating process's pid, which is how
 * removeLeftovers() tells abandoned beds from live ones. Inside switches only the calling thread,
 * by setns on descriptors from /proc, and switches it back when destroyed.
 */
#include "netns_bed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace orvik::test {
namespace {

const QString kPrefix = QStringLiteral("orvik-t");
const QString kNetnsDir = QStringLiteral("/run/netns");
const QString kEtcNetns = QStringLiteral("/etc/netns");

NetnsBed::Result runIp(const QStringList& arguments) {
    NetnsBed::Result result;
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    if (!ip.waitForFinished(15000)) {
        ip.kill();
        ip.waitForFinished();
        result.errors = "ip did not end: " + ip.errorString().toUtf8();
        return result;
    }
    // The exit code stays -1 when ip crashed or was killed after the 15 second wait, so callers
    // testing for 0 treat both as failure.
    result.exitCode = ip.exitStatus() == QProcess::NormalExit ? ip.exitCode() : -1;
    result.output = ip.readAllStandardOutput();
    result.errors = ip.readAllStandardError();
    return result;
}

// Whether the process runs (a process that has ended but is not yet collected does not).
bool isRunning(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the last ')' and a space, as in "4321 (engine) Z 1 ...", so
    // searching from the end copes with a command name that itself holds ')'; a missing stat file,
    // for a pid that no longer exists, counts as not running.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

} // namespace

QString NetnsBed::unavailableReason() {
    // Computed once per process: the probe namespace is added and deleted only on the first call,
    // and every later call returns the same answer. Its name holds the prefix and pid, so
    // removeLeftovers() in a later process can read its owner.
    static const QString reason = [] {
        if (geteuid() != 0)
            return QStringLiteral("network namespaces need root");
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            return QStringLiteral("the ip command (iproute2) is missing");
        if (!QFile::exists(QStringLiteral("/dev/net/tun")))
            return QStringLiteral("/dev/net/tun is missing");
        const QString probe = kPrefix + QString::number(getpid()) + QStringLiteral("-probe");
        Result added = runIp({QStringLiteral("netns"), QStringLiteral("add"), probe});
        if (added.exitCode != 0)
            return QStringLiteral("cannot make a network namespace: ") +
                   QString::fromUtf8(added.errors).trimmed();
        // The probe's removal is not checked; the answer rests only on whether adding worked.
        runIp({QStringLiteral("netns"), QStringLiteral("del"), probe});
        return QString();
    }();
    return reason;
}

QStringList NetnsBed::inside(const QString& ns) {
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns};
}

NetnsBed::Result NetnsBed::ip(const QString& ns, const QStringList& arguments) {
    return runIp(QStringList{QStringLiteral("-n"), ns} + arguments);
}

QStringList NetnsBed::libraryRoutes(const QString& ns) {
    QStringList found;
    // Each family is listed separately; output that is not a JSON array, as from a failed ip, adds
    // nothing for that family.
    for (const char* family : {"-4", "-6"}) {
        const Result shown =
            ip(ns, {QStringLiteral("-j"), QString::fromLatin1(family), QStringLiteral("route"),
                    QStringLiteral("show"), QStringLiteral("proto"), QStringLiteral("79")});
        const QJsonArray routes = QJsonDocument::fromJson(shown.output).array();
        for (const QJsonValue& value : routes) {
            const QJsonObject route = value.toObject();
            QString text = route.value(QStringLiteral("dst")).toString();
            const QString type = route.value(QStringLiteral("type")).toString();
            if (!type.isEmpty() && type != QLatin1String("unicast")) {
                found << type + QLatin1Char(' ') + text; // e.g. "unreachable ::/1"
                continue;
            }
            if (route.contains(QStringLiteral("gateway")))
                text += QStringLiteral(" via ") + route.value(QStringLiteral("gateway")).toString();
            found << text + QStringLiteral(" dev ") + route.value(QStringLiteral("dev")).toString();
        }
    }
    // Sorted so a test can compare with a fixed list whatever order ip prints.
    found.sort();
    return found;
}

int NetnsBed::linkIndex(const QString& ns, const QString& name) {
    const Result shown =
        ip(ns, {QStringLiteral("-j"), QStringLiteral("link"), QStringLiteral("show"), name});
    const QJsonArray links = QJsonDocument::fromJson(shown.output).array();
    // A missing interface makes ip fail with no output, which parses to an empty array and gives
    // -1.
    return links.isEmpty() ? -1 : links.first().toObject().value(QStringLiteral("ifindex")).toInt();
}

QList<int> NetnsBed::pids(const QString& ns) {
    QList<int> found;
    const Result listed = runIp({QStringLiteral("netns"), QStringLiteral("pids"), ns});
    for (const QByteArray& pid : listed.output.split('\n')) {
        bool number = false;
        const int value = pid.trimmed().toInt(&number);
        // Skips lines that are not numbers, including the empty piece after the last newline, and
        // any value of 1 or less, so remove() never signals pid 1 or 0.
        if (number && value > 1)
            found << value;
    }
    return found;
}

void NetnsBed::remove(const QString& ns) {
    // Processes still inside (an engine of a failed test) would keep the namespace alive.
    for (int pid : pids(ns))
        kill(pid, SIGKILL);
    runIp({QStringLiteral("netns"), QStringLiteral("del"), ns});
    // ip netns exec mounts the files of this folder over /etc for commands run inside, so it holds
    // the constructor's hosts and resolv.conf and goes with the namespace.
    QDir(kEtcNetns + QLatin1Char('/') + ns).removeRecursively();
}

void NetnsBed::removeLeftovers() {
    const QStringList names = QDir(kNetnsDir).entryList(QDir::Files | QDir::System);
    for (const QString& name : names) {
        if (!name.startsWith(kPrefix))
            continue;
        bool number = false;
        // For "orvik-t4321-2-c" the owner is read as 4321; names without a number after the prefix
        // are left alone, as are this process's own beds and those of a process still running.
        const pid_t owner = name.mid(kPrefix.size()).section(QLatin1Char('-'), 0, 0).toInt(&number);
        if (number && owner > 0 && owner != getpid() && !isRunning(owner))
            remove(name);
    }
}

bool NetnsBed::step(const QString& ns, const QStringList& arguments) {
    // Once an earlier step or file write has failed, later steps run nothing, so the constructor's
    // chain keeps the first failure's message without checks between calls.
    if (!error_.isEmpty())
        return false;
    Result result = ip(ns, arguments);
    if (result.exitCode != 0)
        error_ = QStringLiteral("ip -n %1 %2: %3")
                     .arg(ns, arguments.join(QLatin1Char(' ')),
                          QString::fromUtf8(result.errors).trimmed());
    return error_.isEmpty();
}

bool NetnsBed::writeFile(const QString& path, const QByteArray& content) {
    // Makes the parent folder first: "/etc/netns/orvik-t42-1-c/hosts" gives
    // "/etc/netns/orvik-t42-1-c".
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        error_ = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

NetnsBed::NetnsBed() {
    const QString reason = unavailableReason();
    if (!reason.isEmpty()) {
        error_ = reason;
        return;
    }
    removeLeftovers();
    // Counts beds made in this process so their names differ: the second bed of pid 42 is
    // orvik-t42-2-c and orvik-t42-2-s.
    static int serial = 0;
    const QString base =
        kPrefix + QString::number(getpid()) + QLatin1Char('-') + QString::number(++serial);
    // Both names are set before the namespaces are added, so the destructor tries to remove both
    // even when adding stopped partway.
    client_ = base + QStringLiteral("-c");
    server_ = base + QStringLiteral("-s");
    for (const QString& ns : {client_, server_}) {
        Result added = runIp({QStringLiteral("netns"), QStringLiteral("add"), ns});
        if (added.exitCode != 0) {
            error_ = QStringLiteral("ip netns add: ") + QString::fromUtf8(added.errors).trimmed();
            return;
        }
    }
    const auto S = [](const char* text) { return QString::fromLatin1(text); };
    // The client's names come from its own hosts file; its resolver asks its own loopback,
    // where nothing answers, so an unknown name fails at once and inside the namespace.
    writeFile(kEtcNetns + QLatin1Char('/') + client_ + QStringLiteral("/hosts"),
              QByteArray("127.0.0.1 localhost\n::1 localhost\n") + kServer4 + ' ' + kServerName +
                  '\n' + kServer6 + ' ' + kServerName + '\n');
    writeFile(kEtcNetns + QLatin1Char('/') + client_ + QStringLiteral("/resolv.conf"),
              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    step(client_, {S("link"), S("set"), S("lo"), S("up")});
    step(server_, {S("link"), S("set"), S("lo"), S("up")});
    // The pair is made in the client namespace and its veth-s end moved straight into the server
    // namespace, which must already exist.
    step(client_, {S("link"), S("add"), S("veth-c"), S("type"), S("veth"), S("peer"), S("name"),
                   S("veth-s"), S("netns"), server_});
    step(client_, {S("addr"), S("add"), S("10.200.0.1/30"), S("dev"), S("veth-c")});
    // nodad makes the IPv6 address usable at once instead of waiting for duplicate address
    // detection.
    step(client_, {S("addr"), S("add"), S("fd00:200::1/64"), S("dev"), S("veth-c"), S("nodad")});
    step(client_, {S("link"), S("set"), S("veth-c"), S("up")});
    step(server_, {S("addr"), S("add"), S("10.200.0.2/30"), S("dev"), S("veth-s")});
    step(server_, {S("addr"), S("add"), S("fd00:200::2/64"), S("dev"), S("veth-s"), S("nodad")});
    step(server_, {S("link"), S("set"), S("veth-s"), S("up")});
    // Host addresses on the server's loopback, off the veth network, so the client reaches them
    // only through its default routes.
    step(server_, {S("addr"), S("add"), S(kServer4) + S("/32"), S("dev"), S("lo")});
    step(server_, {S("addr"), S("add"), S(kServer6) + S("/128"), S("dev"), S("lo")});
    step(server_, {S("addr"), S("add"), S(kWeb4) + S("/32"), S("dev"), S("lo")});
    // The default routes come last, after veth-c has its addresses and is up, so each gateway lies
    // on a network the client has.
    step(client_, {S("route"), S("add"), S("default"), S("via"), S(kGateway4)});
    step(client_, {S("-6"), S("route"), S("add"), S("default"), S("via"), S(kGateway6)});
}

bool NetnsBed::addSecondPath() {
    // The client batch must run first: it creates veth-s2 in the server namespace, which the
    // server batch then configures; && skips the server batch when the first fails.
    return batch(client_,
                 {QStringLiteral("link add veth-c2 type veth peer name veth-s2 netns ") + server_,
                  QStringLiteral("addr add 10.201.0.1/30 dev veth-c2"),
                  QStringLiteral("addr add fd00:201::1/64 dev veth-c2 nodad"),
                  QStringLiteral("link set veth-c2 up")}) &&
           batch(server_, {QStringLiteral("addr add 10.201.0.2/30 dev veth-s2"),
                           QStringLiteral("addr add fd00:201::2/64 dev veth-s2 nodad"),
                           QStringLiteral("link set veth-s2 up")});
}

bool NetnsBed::batch(const QString& ns, const QStringList& commands) {
    if (!error_.isEmpty())
        return false;
    QProcess ip;
    ip.start(QStringLiteral("ip"),
             {QStringLiteral("-n"), ns, QStringLiteral("-batch"), QStringLiteral("-")});
    // Each command ends in a newline and stdin is then closed, so ip reads every line, sees the
    // end of input and exits.
    ip.write((commands.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    ip.closeWriteChannel();
    if (!ip.waitForFinished(15000)) {
        ip.kill();
        ip.waitForFinished();
    }
    // An ip killed after the timeout has a crash exit, so it also counts as a failure.
    if (ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
        error_ = QStringLiteral("ip -n %1 -batch: %2")
                     .arg(ns, QString::fromUtf8(ip.readAllStandardError()).trimmed());
    return error_.isEmpty();
}

NetnsBed::~NetnsBed() {
    for (const QString& ns : {client_, server_}) {
        // Empty names mean the constructor stopped before naming the bed, when unavailableReason()
        // was not empty, so there is nothing to remove.
        if (!ns.isEmpty())
            remove(ns);
    }
}

NetnsBed::Inside::Inside(const QString& ns) {
    if (ns.isEmpty())
        return;
    // setns changes only the calling thread, so it is this thread's namespace, from
    // /proc/thread-self, that is kept to return to.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target =
        ::open((kNetnsDir + QLatin1Char('/') + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
        error_ = QStringLiteral("cannot enter the namespace %1: %2")
                     .arg(ns, QString::fromLocal8Bit(std::strerror(errno)));
    // The descriptor is not needed once entered; the thread stays in the namespace without it.
    if (target >= 0)
        ::close(target);
}

NetnsBed::Inside::~Inside() {
    if (home_ < 0)
        return;
    // Failing to get back would leave this thread opening sockets and starting processes in the
    // test namespace, so the whole process stops instead.
    if (::setns(home_, CLONE_NEWNET) != 0)
        qFatal("cannot return to the test's own network namespace: %s", std::strerror(errno));
    ::close(home_);
}

} // namespace orvik::test
