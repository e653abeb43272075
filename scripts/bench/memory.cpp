// Benchmark: the window client's memory once it has started and sits idle, next to a minimal
// Qt Widgets window of the same size (393 x 752) in the same kind of process. Both run on the
// same platform plugin (offscreen unless QT_QPA_PLATFORM says otherwise), in a private home
// whose service addresses point at a closed loopback port. Figures are the resident set (RSS)
// and the proportional set (PSS) from /proc/<pid>/smaps_rollup, median of the runs.
// Run through scripts/bench/memory.sh.
#include "test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cstdio>

namespace {

constexpr int kSettleMs = 5000;

struct Memory {
    double rssKib = 0;
    double pssKib = 0;
};

Memory memoryOf(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    Memory memory;
    if (!file.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "Rss:")
            memory.rssKib = parts[1].toDouble();
        else if (parts[0] == "Pss:")
            memory.pssKib = parts[1].toDouble();
    }
    return memory;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// Starts program, waits until ready() (or 20 s), lets it settle, and measures it.
Memory measure(const QString& program, const QStringList& arguments,
               const orvik::test::TestEnv& env, const std::function<bool()>& ready) {
    QProcess process;
    process.setWorkingDirectory(env.workDir());
    QStringList environment = env.childEnvironment();
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        environment << QStringLiteral("QT_QPA_PLATFORM=") + platform;
    process.setEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
        return {};
    }
    QElapsedTimer timer;
    timer.start();
    while (!ready() && timer.elapsed() < 20000)
        QThread::msleep(50);
    QThread::msleep(kSettleMs);
    const Memory memory = memoryOf(process.processId());
    process.kill();
    process.waitForFinished(5000);
    return memory;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int minimalWindow(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setFixedSize(393, 752);
    window.show();
    return QApplication::exec();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 1 && QByteArray(argv[1]) == "--minimal-window")
        return minimalWindow(argc, argv);
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;

    QList<double> clientRss, clientPss, minimalRss, minimalPss;
    for (int run = 0; run < runs; ++run) {
        orvik::test::TestEnv env(false);
        // The client is idle once its state has asked the library to clean up.
        const Memory client = measure(QStringLiteral(ORVIK_CLIENT_BIN), {}, env, [&] {
            return readAll(env.libWin() + QStringLiteral("/liborvikvpn.log"))
                .contains("CleanProxy");
        });
        const Memory minimal =
            measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--minimal-window")},
                    env, [] { return true; });
        if (client.rssKib == 0 || minimal.rssKib == 0) {
            std::fprintf(stderr, "a process ended before it was measured\n");
            return 1;
        }
        clientRss << client.rssKib;
        clientPss << client.pssKib;
        minimalRss << minimal.rssKib;
        minimalPss << minimal.pssKib;
        std::printf("run %d: client RSS %.0f KiB PSS %.0f KiB, minimal window RSS %.0f KiB "
                    "PSS %.0f KiB\n",
                    run + 1, client.rssKib, client.pssKib, minimal.rssKib, minimal.pssKib);
    }
    const double cr = median(clientRss), cp = median(clientPss);
    const double mr = median(minimalRss), mp = median(minimalPss);
    std::printf("RESULT idle_rss_client_kib %.0f\n", cr);
    std::printf("RESULT idle_rss_minimal_window_kib %.0f\n", mr);
    std::printf("RESULT idle_rss_ratio %.2f\n", cr / mr);
    std::printf("RESULT idle_pss_client_kib %.0f\n", cp);
    std::printf("RESULT idle_pss_minimal_window_kib %.0f\n", mp);
    std::printf("RESULT idle_pss_ratio %.2f\n", cp / mp);
    return 0;
}
