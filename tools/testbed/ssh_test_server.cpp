/*
 * Runs a private OpenSSH server on loopback for one test, with every file in the object's
 * temporary folder: a host key, a second host key, a client key whose public half is the only
 * authorized key, a configuration and a folder for files. start() must be called before the server
 * is used; it picks a free port, writes sshd_config allowing key login as the current user only,
 * and returns once sshd logs that it listens, or gives its reason in whyNot. The destructor stops
 * sshd with SIGTERM, then SIGKILL after 5 seconds.
 */
#include "ssh_test_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <pwd.h>
#include <unistd.h>

namespace orvik::test {
namespace {

const QString kSshd = QStringLiteral("/usr/sbin/sshd");

// Writes an ed25519 key pair without a passphrase to file and file.pub; on failure whyNot gets
// ssh-keygen's error text.
bool makeKey(const QString& file, QString& whyNot) {
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"),
                 {"-q", "-t", "ed25519", "-N", "", "-C", "orvik-test", "-f", file});
    if (!keygen.waitForFinished(30000) || keygen.exitCode() != 0) {
        whyNot = QStringLiteral("ssh-keygen failed: ") + keygen.errorString() +
                 QString::fromUtf8(keygen.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace

SshTestServer::SshTestServer() = default;

SshTestServer::~SshTestServer() {
    if (sshd_.state() != QProcess::NotRunning) {
        sshd_.terminate();
        if (!sshd_.waitForFinished(5000)) {
            sshd_.kill();
            sshd_.waitForFinished(5000);
        }
    }
}

QString SshTestServer::path(const QString& name) const {
    return dir_.path() + QLatin1Char('/') + name;
}

QString SshTestServer::user() const {
    const passwd* entry = getpwuid(getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

QString SshTestServer::publicKey(const QString& name) const {
    QFile file(path(name + QStringLiteral(".pub")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Keeps the key type and the key, dropping the comment: "ssh-ed25519 <key> orvik-test" becomes
    // "ssh-ed25519 <key>"; an unreadable file gives an empty string.
    const QStringList parts = QString::fromUtf8(file.readAll()).simplified().split(' ');
    return parts.mid(0, 2).join(' ');
}

QString SshTestServer::hostKey() const {
    return publicKey(QStringLiteral("host_key"));
}
QString SshTestServer::otherHostKey() const {
    return publicKey(QStringLiteral("other_host_key"));
}
QString SshTestServer::clientKeyFile() const {
    return path(QStringLiteral("client_key"));
}
QString SshTestServer::filesFolder() const {
    // The trailing slash lets putFile() append a plain name.
    return path(QStringLiteral("files/"));
}

bool SshTestServer::putFile(const QString& name, const QByteArray& content) const {
    QFile file(filesFolder() + name);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool SshTestServer::start(QString& whyNot) {
    if (!dir_.isValid()) {
        whyNot = QStringLiteral("no temporary folder");
        return false;
    }
    if (!QFile::exists(kSshd)) {
        whyNot = QStringLiteral("OpenSSH server not installed (%1); scripts/setup-deps.sh installs "
                                "openssh-server")
                     .arg(kSshd);
        return false;
    }
    // As root, sshd needs its privilege separation folder, which the system's service creates
    // at boot; a machine where the service never ran lacks it.
    if (geteuid() == 0 && !QDir(QStringLiteral("/run/sshd")).exists() &&
        !QDir().mkpath(QStringLiteral("/run/sshd"))) {
        whyNot = QStringLiteral("cannot create /run/sshd for sshd running as root");
        return false;
    }
    // Only host_key goes into the configuration; other_host_key is made but not served by this
    // sshd.
    if (!makeKey(path(QStringLiteral("host_key")), whyNot) ||
        !makeKey(path(QStringLiteral("other_host_key")), whyNot) ||
        !makeKey(path(QStringLiteral("client_key")), whyNot))
        return false;
    // The client key's public half becomes the only authorized key, so clientKeyFile() is the key
    // that logs in.
    QFile::copy(path(QStringLiteral("client_key.pub")), path(QStringLiteral("authorized_keys")));
    QDir().mkpath(filesFolder());

    QTcpServer probe;
    // Port 0 makes the system pick a free port, which is read and then released for sshd to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    port_ = probe.serverPort();
    probe.close();

    QFile config(path(QStringLiteral("sshd_config")));
    if (!config.open(QIODevice::WriteOnly)) {
        whyNot = QStringLiteral("cannot write the sshd configuration");
        return false;
    }
    // StrictModes no lets sshd accept key files in the temporary folder whatever their modes;
    // AllowUsers limits login to the user running the test, and prohibit-password lets root in by
    // key when tests run as root.
    config.write(QStringLiteral("Port %1\n"
                                "ListenAddress 127.0.0.1\n"
                                "HostKey %2\n"
                                "PidFile %3\n"
                                "AuthorizedKeysFile %4\n"
                                "AllowUsers %5\n"
                                "PubkeyAuthentication yes\n"
                                "PasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\n"
                                "UsePAM no\n"
                                "StrictModes no\n"
                                "PermitRootLogin prohibit-password\n"
                                "Subsystem sftp internal-sftp\n"
                                "LogLevel INFO\n")
                     .arg(port_)
                     .arg(path(QStringLiteral("host_key")), path(QStringLiteral("sshd.pid")),
                          path(QStringLiteral("authorized_keys")), user())
                     .toUtf8());
    config.close();

    sshd_.setProcessChannelMode(QProcess::MergedChannels);
    // -D keeps sshd in the foreground as this child and -e sends its log to stderr, merged into
    // the output read below.
    sshd_.start(kSshd, {"-D", "-e", "-f", config.fileName()});
    if (!sshd_.waitForStarted(10000)) {
        whyNot = QStringLiteral("sshd did not start: ") + sshd_.errorString();
        return false;
    }
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    // Polls for up to 15 seconds in 100 ms waits; an sshd that ends meanwhile, such as on a
    // configuration it rejects, returns at once with everything it printed.
    while (waited.elapsed() < 15000) {
        if (sshd_.state() == QProcess::NotRunning) {
            output += sshd_.readAll();
            whyNot = QStringLiteral("sshd cannot run here: ") + QString::fromUtf8(output).trimmed();
            return false;
        }
        sshd_.waitForReadyRead(100);
        output += sshd_.readAll();
        if (output.contains("Server listening on"))
            return true;
    }
    whyNot = QStringLiteral("sshd did not start listening: ") + QString::fromUtf8(output);
    return false;
}

} // namespace orvik::test
