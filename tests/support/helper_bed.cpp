/*
 * Sets up a test bed for the privileged helper. As root, it makes a group and three users whose
 * names carry the test's process id, then starts the helper inside the NetnsBed namespace with its
 * socket, log and state under the bed's folder dir_. unavailableReason must be empty before a bed
 * is built, since the constructor needs root, the user tools and the built helper. Construction
 * goes in order: leftover users, then the group, the users, device and folder modes, and finally
 * the helper. The first failure stores its message in error_ and stops there. as() and giveTo let
 * a test act as one of the users; restart and restartWith rerun the helper with the same socket.
 */
#include "helper_bed.h"

#include "netns_bed.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::test {
namespace {

// ORVIK_BUILD_LIB_WIN is pasted in by the preprocessor; a non-empty program given to the
// constructor replaces this path.
const QString kHelper = QStringLiteral(ORVIK_BUILD_LIB_WIN "/orvik-vpn-helper");

// The child's output goes straight to the test's own output. The result is -1 after 30 seconds
// without an end or on a crash, else the exit code.
int run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Checks run from the most basic up. An empty string means a bed can be made.
QString HelperBed::unavailableReason() {
    if (::geteuid() != 0)
        return QStringLiteral("making users and starting the helper needs root");
    const QString namespaces = NetnsBed::unavailableReason();
    if (!namespaces.isEmpty())
        return namespaces;
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "setpriv"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            return QLatin1String(tool) + QStringLiteral(" is not installed");
    }
    if (!QFileInfo::exists(kHelper))
        return QStringLiteral("the helper was not built: ") + kHelper;
    return {};
}

HelperBed::HelperBed(const QString& ns, const QStringList& helperEnvironment,
                     const QString& program)
    : ns_(ns), helperEnvironment_(helperEnvironment),
      program_(program.isEmpty() ? kHelper : program) {
    // The process id keeps names apart between concurrent runs: pid 4321 gives group orvikg4321
    // and users orvikm4321, orvikn4321 and orviko4321.
    const QString tag = QString::number(QCoreApplication::applicationPid());
    group_ = QStringLiteral("orvikg") + tag;
    member_.name = QStringLiteral("orvikm") + tag;
    second_.name = QStringLiteral("orvikn") + tag;
    outsider_.name = QStringLiteral("orviko") + tag;
    // Users of an earlier run with the same process id.
    run(QStringLiteral("userdel"), {member_.name});
    // Failures are ignored here, as these users usually do not exist yet.
    run(QStringLiteral("userdel"), {second_.name});
    run(QStringLiteral("userdel"), {outsider_.name});
    run(QStringLiteral("groupdel"), {group_});
    if (run(QStringLiteral("groupadd"), {group_}) != 0) {
        error_ = QStringLiteral("groupadd ") + group_ + QStringLiteral(" failed");
        return;
    }
    // member_ and second_ join group_ and outsider_ does not. Evaluation stops at the first
    // failure, with makeUser having set error_, so the helper is not started.
    if (!makeUser(member_, true) || !makeUser(second_, true) || !makeUser(outsider_, false))
        return;
    // The TUN device as udev leaves it on every Debian system (a container may have made it
    // root's alone): the engine opens it as the user, with the network capability.
    struct stat tun {};
    // The mode changes only when some read or write bit for any class is missing.
    if (::stat("/dev/net/tun", &tun) == 0 && (tun.st_mode & 0666) != 0666)
        ::chmod("/dev/net/tun", 0666);
    // The socket's folder: reachable by everyone, as /run/orvik-vpn is.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    // Its result is dropped; a failed start is left in error_.
    startHelper();
}

// The helper gets 5 seconds to end after terminate before it is killed. Users and group are then
// removed even if construction stopped early, with errors ignored.
HelperBed::~HelperBed() {
    if (helper_.state() != QProcess::NotRunning) {
        helper_.terminate();
        if (!helper_.waitForFinished(5000)) {
            helper_.kill();
            helper_.waitForFinished(5000);
        }
    }
    run(QStringLiteral("userdel"), {member_.name});
    run(QStringLiteral("userdel"), {second_.name});
    run(QStringLiteral("userdel"), {outsider_.name});
    run(QStringLiteral("groupdel"), {group_});
}

bool HelperBed::makeUser(User& user, bool member) {
    // --user-group gives each user a private primary group, so the gid read back is that group,
    // not group_; membership of group_ is only supplementary.
    QStringList arguments{QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                          QStringLiteral("/usr/sbin/nologin"), QStringLiteral("--user-group")};
    if (member)
        arguments << QStringLiteral("--groups") << group_;
    // The << appends the name to arguments as the last argument.
    if (run(QStringLiteral("useradd"), arguments << user.name) != 0) {
        error_ = QStringLiteral("useradd ") + user.name + QStringLiteral(" failed");
        return false;
    }
    const QByteArray name = user.name.toUtf8();
    const passwd* found = ::getpwnam(name.constData());
    if (!found) {
        error_ = QStringLiteral("no user ") + user.name + QStringLiteral(" after useradd");
        return false;
    }
    user.uid = int(found->pw_uid);
    user.gid = int(found->pw_gid);
    return true;
}

bool HelperBed::startHelper() {
    // Its output goes to a file: a pipe that nobody drains while the test waits on something
    // else would stop the helper at its next log line.
    helper_.setProcessChannelMode(QProcess::MergedChannels);
    if (!helperEnvironment_.isEmpty())
        helper_.setEnvironment(QProcess::systemEnvironment() + helperEnvironment_);
    helper_.setStandardOutputFile(dir_.path() + QStringLiteral("/helper.log"), QIODevice::Truncate);
    const QStringList command =
        NetnsBed::inside(ns_) +
        QStringList{program_, QStringLiteral("--socket"), socketPath(), QStringLiteral("--group"),
                    group_,
                    // The lockdown state is the bed's, not the machine's.
                    QStringLiteral("--state-dir"), dir_.path() + QStringLiteral("/state")} +
        extraArguments_;
    helper_.start(command.first(), command.mid(1));
    if (!helper_.waitForStarted(10000)) {
        error_ = QStringLiteral("the helper did not start: ") + helper_.errorString();
        return false;
    }
    // Ready once it says it listens.
    QDeadlineTimer deadline(20000);
    // Polls the log file every 20 ms for up to 20 seconds on the calling thread, with no event
    // loop running. It fails early if the helper exits.
    while (!helperLog().contains(QLatin1String("listening"))) {
        if (helper_.state() == QProcess::NotRunning || deadline.hasExpired()) {
            error_ = QStringLiteral("the helper did not come up: ") + helperLog();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

QString HelperBed::helperLog() {
    QFile log(dir_.path() + QStringLiteral("/helper.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// A hard kill, unlike the destructor. extraArguments_ stays as it is, so later restarts reuse what
// restartWith set.
bool HelperBed::restart() {
    helper_.kill();
    helper_.waitForFinished(5000);
    return startHelper();
}

bool HelperBed::restartWith(const QStringList& arguments) {
    extraArguments_ = arguments;
    return restart();
}

QString HelperBed::socketPath() const {
    return dir_.path() + QStringLiteral("/helper.sock");
}

// The prefix is run in the namespace. setpriv sets the real and effective uid and gid, loads the
// user's supplementary groups (group_ for the members) and drops all inheritable capabilities;
// "--" ends its options before the program.
QStringList HelperBed::as(const User& user) const {
    return NetnsBed::inside(ns_) +
           QStringList{QStringLiteral("setpriv"),
                       QStringLiteral("--reuid=") + QString::number(user.uid),
                       QStringLiteral("--regid=") + QString::number(user.gid),
                       QStringLiteral("--init-groups"),
                       QStringLiteral("--inh-caps=-all"),
                       QStringLiteral("--")};
}

QString HelperBed::socketVariable() const {
    return QStringLiteral("ORVIK_VPN_HELPER_SOCKET=") + socketPath();
}

// Recursive, to the user and the user's own primary group; true only when chown exits with 0.
bool HelperBed::giveTo(const QString& path, const User& user) {
    return run(QStringLiteral("chown"),
               {QStringLiteral("-R"),
                QString::number(user.uid) + QLatin1Char(':') + QString::number(user.gid), path}) ==
           0;
}

} // namespace orvik::test
