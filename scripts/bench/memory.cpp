// Benchmark: the window client's start and weight, each next to a minimal Qt Widgets window of
// the same size (393 x 752) with a tray icon, in the same kind of process, on a virtual X server
// (Xvfb) of the benchmark's own:
//   - time to the first frame: from the program's start until it first hands window content to
//     the X server (seen by a small preloaded library, scripts/bench/first_frame_shim.c);
//   - idle memory: resident set (RSS) and proportional set (PSS, from /proc/<pid>/smaps_rollup)
//     5 s after the first frame, the client without keys;
//   - loaded memory: the same 60 s after the first frame, the client with one VLESS key of the
//     demo service (five locations, measured every 30 s by the client's own timer).
// The minimal window is a program of its own linking Qt Widgets only
// (scripts/bench/minimal_window.cpp). The client runs in a private home; with its key, against
// the demo service (in this process: backend stand-in, subscription host, VPN servers).
// Figures are medians of the runs.
// Run through scripts/bench/memory.sh.
#include "bench_support.h"
#include "demo_service.h"
#include "keys/vpn_key.h"
#include "store/preferences.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

using orvik::bench::median;

constexpr int kIdleMs = 5000;
constexpr int kLoadedMs = 60000;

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

qint64 monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Lets the event loop run (the demo service answers meanwhile).
void wait(int ms) {
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(ms)));
}

// A virtual X server on a free display number, for as long as it lives.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int number = 90; number < 190; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (QFile::exists(socket) ||
                QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            server_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
            server_.start(QStringLiteral("Xvfb"),
                          {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),
                           QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            if (!server_.waitForStarted(5000))
                return;
            for (int i = 0; i < 200 && !QFile::exists(socket); ++i)
                wait(25);
            if (QFile::exists(socket))
                name_ = QStringLiteral(":%1").arg(number);
            return;
        }
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(3000);
    }
    QString name() const { return name_; }

private:
    QProcess server_;
    QString name_;
};

struct Sample {
    double firstFrameMs = -1;
    Memory memory;
};

// One program on the display: starts it, waits for its first frame, lets it run settleMs more
// and measures it.
class Run {
public:
    Run(const QString& program, const QStringList& arguments, const QProcessEnvironment& base,
        const QString& display, const QString& workDir, const QString& frameFile) {
        QProcessEnvironment environment = base;
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORVIK_FIRST_FRAME_SHIM));
        environment.insert(QStringLiteral("FIRST_FRAME_FILE"), frameFile);
        QFile::remove(frameFile);
        frameFile_ = frameFile;
        process_.setWorkingDirectory(workDir);
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        startedNs_ = monotonicNs();
        process_.start(program, arguments);
        process_.waitForStarted(10000);
    }
    ~Run() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Waits up to 30 s for the first frame; its time after the start, or -1.
    double firstFrame() {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000 && process_.state() == QProcess::Running) {
            QFile file(frameFile_);
            if (file.open(QIODevice::ReadOnly)) {
                const qint64 at = file.readAll().trimmed().toLongLong();
                if (at > 0) {
                    framedNs_ = at;
                    return (at - startedNs_) / 1e6;
                }
            }
            wait(5);
        }
        return -1;
    }
    // Memory once this long has passed since the first frame.
    Memory memoryAfter(int ms) {
        const qint64 untilNs = framedNs_ + qint64(ms) * 1000000;
        while (monotonicNs() < untilNs)
            wait(int(std::min<qint64>(500, (untilNs - monotonicNs()) / 1000000 + 1)));
        return process_.state() == QProcess::Running ? memoryOf(process_.processId()) : Memory{};
    }

private:
    QProcess process_;
    QString frameFile_;
    qint64 startedNs_ = 0;
    qint64 framedNs_ = 0;
};

// The private home's environment; with demo, the client talks to the demo service (whose
// configuration adds its certificate authority), else its service addresses are a closed port,
// as on a machine without a network.
QProcessEnvironment childEnvironment(const orvik::test::TestEnv& env,
                                     const orvik::demo::DemoService* demo) {
    QProcessEnvironment environment;
    for (const QString& entry : env.childEnvironment()) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals > 0)
            environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    if (demo) {
        environment.insert(QStringLiteral("ORVIK_CONFIG"), demo->configPath());
        environment.insert(QStringLiteral("SSL_CERT_FILE"), demo->caBundlePath());
    }
    return environment;
}

void printRatio(const char* what, double client, double minimal, const char* unit) {
    std::printf("%-34s client %8.1f %-3s minimal window %8.1f %-3s ratio %.2f\n", what, client,
                unit, minimal, unit, client / minimal);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("OrvikVPN"));
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;

    VirtualDisplay display;
    if (display.name().isEmpty()) {
        std::fprintf(stderr, "no virtual X server (Xvfb) could be started\n");
        return 1;
    }
    QTemporaryDir demoFolder;
    orvik::demo::DemoService demo(demoFolder.path());
    if (!demo.start()) {
        std::fprintf(stderr, "the demo service did not start: %s\n", qPrintable(demo.error()));
        return 1;
    }
    orvik::demo::DemoKey vless;
    for (const orvik::demo::DemoKey& key : demo.keys())
        if (key.kind == QLatin1String("vless"))
            vless = key;

    // BENCH_CLIENT: another build of the client, e.g. an earlier one to compare with.
    const QString clientProgram = qEnvironmentVariableIsSet("BENCH_CLIENT")
                                      ? qEnvironmentVariable("BENCH_CLIENT")
                                      : QStringLiteral(ORVIK_CLIENT_BIN);
    const QString minimalProgram = QStringLiteral(ORVIK_MINIMAL_WINDOW_BIN);
    QList<double> frameClient, frameMinimal, idleRss, idlePss, idleRssMin, idlePssMin, loadedRss,
        loadedPss, loadedRssMin, loadedPssMin;
    for (int run = 1; run <= runs; ++run) {
        // Start and idle, one program at a time.
        Sample client, minimal;
        {
            orvik::test::TestEnv env(false);
            const QProcessEnvironment environment = childEnvironment(env, nullptr);
            const QString frame = env.home() + QStringLiteral("/first-frame");
            {
                Run started(clientProgram, {}, environment, display.name(), env.workDir(), frame);
                client.firstFrameMs = started.firstFrame();
                client.memory = started.memoryAfter(kIdleMs);
            }
            {
                Run started(minimalProgram, {}, environment, display.name(), env.workDir(), frame);
                minimal.firstFrameMs = started.firstFrame();
                minimal.memory = started.memoryAfter(kIdleMs);
            }
        }
        // A minute with one key (both at once: neither is timed here).
        Memory clientLoaded, minimalLoaded;
        {
            orvik::test::TestEnv env(false);
            const bool stored = orvik::Preferences::writeVpnKeys(
                                    {std::make_shared<orvik::VpnKey>(vless.access, vless.title)})
                                    .ok();
            orvik::Preferences::reset();
            if (!stored) {
                std::fprintf(stderr, "the key could not be stored\n");
                return 1;
            }
            const QProcessEnvironment environment = childEnvironment(env, &demo);
            Run loaded(clientProgram, {}, environment, display.name(), env.workDir(),
                       env.home() + QStringLiteral("/first-frame-client"));
            Run beside(minimalProgram, {}, environment, display.name(), env.workDir(),
                       env.home() + QStringLiteral("/first-frame-minimal"));
            if (loaded.firstFrame() >= 0 && beside.firstFrame() >= 0) {
                clientLoaded = loaded.memoryAfter(kLoadedMs);
                minimalLoaded = beside.memoryAfter(kLoadedMs);
            }
            // Every measurement engine is tied to the client through the library, which logs it.
            QFile library(env.libWin() + QStringLiteral("/liborvikvpn.log"));
            const int cycles = library.open(QIODevice::ReadOnly)
                                   ? int(library.readAll().count("AssignToJobObject"))
                                   : 0;
            if (cycles < 2) {
                std::fprintf(stderr, "run %d: the key was not measured (%d cycles)\n", run, cycles);
                return 1;
            }
        }
        if (client.firstFrameMs < 0 || minimal.firstFrameMs < 0 || client.memory.rssKib == 0 ||
            minimal.memory.rssKib == 0 || clientLoaded.rssKib == 0 || minimalLoaded.rssKib == 0) {
            std::fprintf(stderr,
                         "run %d: a program showed no frame or ended early (first frame %.0f / "
                         "%.0f ms, idle RSS %.0f / %.0f KiB, loaded RSS %.0f / %.0f KiB)\n",
                         run, client.firstFrameMs, minimal.firstFrameMs, client.memory.rssKib,
                         minimal.memory.rssKib, clientLoaded.rssKib, minimalLoaded.rssKib);
            return 1;
        }
        std::printf("run %d: first frame %.0f / %.0f ms, idle RSS %.0f / %.0f KiB, loaded 60 s "
                    "RSS %.0f / %.0f KiB (client / minimal window)\n",
                    run, client.firstFrameMs, minimal.firstFrameMs, client.memory.rssKib,
                    minimal.memory.rssKib, clientLoaded.rssKib, minimalLoaded.rssKib);
        frameClient << client.firstFrameMs;
        frameMinimal << minimal.firstFrameMs;
        idleRss << client.memory.rssKib;
        idlePss << client.memory.pssKib;
        idleRssMin << minimal.memory.rssKib;
        idlePssMin << minimal.memory.pssKib;
        loadedRss << clientLoaded.rssKib;
        loadedPss << clientLoaded.pssKib;
        loadedRssMin << minimalLoaded.rssKib;
        loadedPssMin << minimalLoaded.pssKib;
    }
    std::printf("\nmedians of %d runs (Xvfb, xcb):\n", runs);
    printRatio("start to first frame", median(frameClient), median(frameMinimal), "ms");
    printRatio("idle 5 s, RSS", median(idleRss) / 1024, median(idleRssMin) / 1024, "MiB");
    printRatio("idle 5 s, PSS", median(idlePss) / 1024, median(idlePssMin) / 1024, "MiB");
    printRatio("one key, 60 s, RSS", median(loadedRss) / 1024, median(loadedRssMin) / 1024, "MiB");
    printRatio("one key, 60 s, PSS", median(loadedPss) / 1024, median(loadedPssMin) / 1024, "MiB");
    std::printf("\nRESULT first_frame_client_ms %.0f\nRESULT first_frame_minimal_window_ms %.0f\n"
                "RESULT first_frame_ratio %.2f\n",
                median(frameClient), median(frameMinimal),
                median(frameClient) / median(frameMinimal));
    std::printf("RESULT idle_rss_client_kib %.0f\nRESULT idle_rss_minimal_window_kib %.0f\n"
                "RESULT idle_rss_ratio %.2f\nRESULT idle_pss_client_kib %.0f\n"
                "RESULT idle_pss_minimal_window_kib %.0f\nRESULT idle_pss_ratio %.2f\n",
                median(idleRss), median(idleRssMin), median(idleRss) / median(idleRssMin),
                median(idlePss), median(idlePssMin), median(idlePss) / median(idlePssMin));
    std::printf("RESULT loaded_rss_client_kib %.0f\nRESULT loaded_rss_minimal_window_kib %.0f\n"
                "RESULT loaded_rss_ratio %.2f\nRESULT loaded_pss_client_kib %.0f\n"
                "RESULT loaded_pss_minimal_window_kib %.0f\nRESULT loaded_pss_ratio %.2f\n",
                median(loadedRss), median(loadedRssMin), median(loadedRss) / median(loadedRssMin),
                median(loadedPss), median(loadedPssMin), median(loadedPss) / median(loadedPssMin));
    return 0;
}
