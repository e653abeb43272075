// orvik-demo-service FOLDER [--client-data DIR] [--vpn] [--update FILE [--update-version V]
//                                                        [--update-publisher PEM]]
//
// Runs the demo service (see demo_service.h) until SIGINT or SIGTERM, writing its files into
// FOLDER and printing the keys to paste. With --client-data, the client's data folder DIR
// (the XDG_DATA_HOME the client will run with) is prepared for the demo first: the keys of an
// earlier demo, whose servers are gone, are removed, and the client connects in proxy mode,
// which needs no administrator rights.
//
// With --vpn (root only) the service makes a network-namespace test bed and serves from its
// server host; the client is to run on the bed's client host, whose name it writes to
// FOLDER/namespace, and connects in vpn mode (through the privileged helper, run there too).
// The bed goes away with the service.
//
// With --update, the backend announces version V (default: the client's own with its last
// number one higher) whose link is the installer FILE (a signed update.run from
// scripts/package.sh), checked against the publisher's certificate PEM (default: the one
// installed with the client).
#include "demo_service.h"
#include "netns_bed.h"
#include "store/preferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

int usage() {
    std::fputs("usage: orvik-demo-service FOLDER [--client-data DIR] [--vpn] [--update FILE "
               "[--update-version V] [--update-publisher PEM]]\n",
               stderr);
    return 2;
}

bool prepareClientData(const QString& dataHome, orvik::ConnectMode mode) {
    qputenv("XDG_DATA_HOME", dataHome.toUtf8());
    orvik::Preferences::reset();
    const bool prepared =
        orvik::Preferences::writeVpnKeys({}) && orvik::Preferences::writeConnectMode(mode);
    orvik::Preferences::reset();
    return prepared;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // The client's name: its data folder below XDG_DATA_HOME carries it.
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool vpn = arguments.removeAll(QStringLiteral("--vpn")) > 0;
    // An option's value, taken out of the arguments; false when the option lacks its value.
    const auto take = [&arguments](const char* name, QString& value) {
        const qsizetype option = arguments.indexOf(QLatin1String(name));
        if (option < 0)
            return true;
        if (option + 1 >= arguments.size())
            return false;
        value = arguments.at(option + 1);
        arguments.remove(option, 2);
        return true;
    };
    QString clientData, update, updateVersion, updatePublisher;
    if (!take("--client-data", clientData) || !take("--update", update) ||
        !take("--update-version", updateVersion) || !take("--update-publisher", updatePublisher))
        return usage();
    if (arguments.size() != 1 || arguments.first().startsWith(QLatin1Char('-')))
        return usage();
    if (update.isEmpty() && !(updateVersion.isEmpty() && updatePublisher.isEmpty()))
        return usage();

    // SIGINT and SIGTERM end the event loop, so that every server is stopped on the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("orvik-demo-service: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    QTextStream out(stdout);
    if (!clientData.isEmpty() &&
        !prepareClientData(clientData, vpn ? orvik::ConnectMode::vpn : orvik::ConnectMode::proxy)) {
        std::fprintf(stderr, "orvik-demo-service: cannot prepare the client data folder %s\n",
                     qPrintable(clientData));
        return 1;
    }
    // The bed, when there is one, outlives the service (declared first, ended last).
    std::unique_ptr<orvik::test::NetnsBed> bed;
    orvik::demo::DemoService::Placement placement;
    if (vpn) {
        bed = std::make_unique<orvik::test::NetnsBed>();
        if (!bed->ok()) {
            std::fprintf(stderr, "orvik-demo-service: no network namespaces for vpn mode: %s\n",
                         qPrintable(bed->error()));
            return 1;
        }
        placement = orvik::demo::DemoService::Placement::inBed(bed->server());
        QSaveFile name(arguments.first() + QStringLiteral("/namespace"));
        if (!QDir().mkpath(arguments.first()) || !name.open(QIODevice::WriteOnly) ||
            name.write(bed->client().toUtf8()) < 0 || !name.commit()) {
            std::fprintf(stderr, "orvik-demo-service: cannot write %s\n",
                         qPrintable(name.fileName()));
            return 1;
        }
    }
    orvik::demo::DemoService service(arguments.first(), placement);
    if (!update.isEmpty()) {
        if (!QFileInfo(update).isFile() || !QFileInfo(update).isReadable()) {
            std::fprintf(stderr, "orvik-demo-service: cannot read the installer %s\n",
                         qPrintable(update));
            return 1;
        }
        service.publishUpdate(
            QFileInfo(update).absoluteFilePath(),
            updateVersion.isEmpty() ? orvik::demo::DemoService::nextVersion() : updateVersion,
            updatePublisher.isEmpty() ? QString() : QFileInfo(updatePublisher).absoluteFilePath());
    }
    if (!service.start()) {
        std::fprintf(stderr, "orvik-demo-service: %s\n", qPrintable(service.error()));
        return 1;
    }

    if (bed)
        out << "The Orvik demo service runs in the network namespace " << bed->server()
            << ", reached from the client's namespace " << bed->client()
            << " over a veth pair (Ctrl-C stops it).\n";
    else
        out << "The Orvik demo service runs on this machine's loopback (Ctrl-C stops it).\n";
    out << "Keys to paste on the client's key page (a title, then the key):\n";
    for (const orvik::demo::DemoKey& key : service.keys())
        out << "\n  " << key.title << "\n  " << key.access << "\n";
    out << "\nThe VLESS key has the locations "
        << orvik::demo::DemoService::locationTitles().join(", ")
        << ".\nQR pairing: a code the client shows receives the VLESS key, titled \""
        << orvik::demo::DemoService::qrKeyTitle() << "\", "
        << orvik::demo::DemoService::kQrHandOverMs / 1000 << " seconds later.\n"
        << "Client configuration: ORVIK_CONFIG=" << service.configPath()
        << " SSL_CERT_FILE=" << service.caBundlePath() << "\n";
    out.flush();

    const int code = QCoreApplication::exec();
    service.stop();
    out << "The Orvik demo service has stopped.\n";
    return code;
}
