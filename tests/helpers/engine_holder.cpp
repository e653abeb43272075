// Test helper: starts the real engine on a small document through the process interface,
// hands it to the native library's lifetime guard, prints "<engine pid>\n" and waits to be
// killed. Run in a working directory that has lib_win/.
#include "engine/dll.h"
#include "engine/sing_box_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <cstdio>

using namespace orvik;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QFile document(QStringLiteral("lib_win/config.json"));
    document.open(QIODevice::WriteOnly);
    document.write(QStringLiteral(R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
                                  R"("listen_port":%1}],"outbounds":[{"type":"direct"}]})")
                       .arg(port)
                       .toUtf8());
    document.close();

    SingBoxProcess engine;
    QTimer::singleShot(0, &app, [&engine] {
        [](SingBoxProcess& e) -> QCoro::Task<> {
            const QString error = (co_await e.start(QStringLiteral("lib_win/config.json"))).error();
            if (!error.isEmpty()) {
                std::fprintf(stderr, "start error: %s\n", qPrintable(error));
                QCoreApplication::exit(2);
                co_return;
            }
            const QString assigned = Dll::assignToJobObject(static_cast<qint32>(e.processId()));
            if (assigned != QLatin1String("success")) {
                std::fprintf(stderr, "assign error: %s\n", qPrintable(assigned));
                e.kill();
                QCoreApplication::exit(3);
                co_return;
            }
            std::printf("%lld\n", static_cast<long long>(e.processId()));
            std::fflush(stdout);
        }(engine);
    });
    return QCoreApplication::exec();
}
