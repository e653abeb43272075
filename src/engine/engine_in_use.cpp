/*
 * Runs the engine executable with "version" to learn which engine is in use, and keeps the outcome
 * in one process-wide state that every later call reads. checkAtStart does this read with awaited
 * waits, so the event loop keeps running. If nothing has been read yet, version, usable and
 * prepare do a blocking read instead. settle records only the first outcome, so whichever read
 * finishes first decides. An empty refusal text means the engine is accepted; otherwise usable and
 * prepare fail with that text, and prepare translates for the version read, or for the newest
 * known line when none was.
 */
#include "engine/engine_in_use.h"

#include "engine/sing_box_process.h"
#include "ground/dialogs.h"
#include "ground/log.h"

#include <QCoroProcess>
#include <QProcess>
#include <chrono>

namespace orvik {
namespace {

// Shared outcome of the one version read: version stays empty when the engine could not start or
// named no version, and an empty refusal means the client may drive the engine.
struct State {
    bool read = false;
    std::optional<EngineVersion> version;
    QString refusal;
};

// A function-local static gives one state for the whole process, made on the first call.
State& state() {
    static State instance;
    return instance;
}

// Standard input comes from the null device so the child never waits for input, and separate
// channels keep standard error out of the text that gets parsed.
void startVersionProcess(QProcess& process) {
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(SingBoxProcess::executablePath(), {QStringLiteral("version")});
}

// Takes in what "sing-box version" said (started: whether it ran at all). Only the first
// answer counts.
void settle(bool started, const QByteArray& output, const QString& startError) {
    State& s = state();
    if (s.read)
        return;
    // Marked read before anything else, so even a failed start counts as the answer and is never
    // retried.
    s.read = true;
    if (!started) {
        // No engine to ask: every start of one will say so itself.
        Log::log(QStringLiteral("Engine version not read: ") + startError);
        // Version and refusal both stay empty here: usable succeeds and documentVersion falls back
        // to the newest line.
        return;
    }
    s.version = parseEngineVersion(std::string_view(output.constData(), size_t(output.size())));
    if (s.version) {
        // The refusal is checkEngine's error text; the isEmpty test below treats an empty text as
        // acceptance.
        s.refusal = checkEngine(*s.version).error();
        Log::log(QStringLiteral("Engine: sing-box ") + s.version->text());
    } else {
        const QString firstLine =
            QString::fromUtf8(output.left(output.indexOf('\n'))).left(200).trimmed();
        s.refusal = QStringLiteral("The engine's version cannot be read (\"") + firstLine +
                    QStringLiteral("\"): ") + SingBoxProcess::executablePath() +
                    QStringLiteral(" is not a sing-box this client runs.");
    }
    if (!s.refusal.isEmpty())
        Log::log(QStringLiteral("Engine refused: ") + s.refusal);
}

void readNow() {
    if (state().read)
        return;
    QProcess process;
    startVersionProcess(process);
    // Waits up to 10 s to start and 10 s to finish; on timeout the child is killed and given 1 s
    // to end, and whatever it wrote before that is still parsed.
    const bool started = process.waitForStarted(10000);
    if (started && !process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
    }
    settle(started, process.readAllStandardOutput(), process.errorString());
}

} // namespace

// The error dialog is shown even when an earlier blocking read already settled the refusal.
QCoro::Task<> EngineInUse::checkAtStart() {
    if (!state().read) {
        QProcess process;
        startVersionProcess(process);
        const bool started = co_await qCoro(process).waitForStarted(std::chrono::seconds(10));
        if (started && !co_await qCoro(process).waitForFinished(std::chrono::seconds(10))) {
            process.kill();
            process.waitForFinished(1000);
        }
        settle(started, process.readAllStandardOutput(), process.errorString());
    }
    if (!state().refusal.isEmpty())
        dialogs().showErrorDialog(state().refusal);
}

std::optional<EngineVersion> EngineInUse::version() {
    readNow();
    return state().version;
}

Result<> EngineInUse::usable() {
    readNow();
    if (!state().refusal.isEmpty())
        return Result<>::failure(state().refusal);
    return Result<>();
}

EngineVersion EngineInUse::documentVersion() {
    return version().value_or(kNewestEngineLine);
}

// The refusal is checked first, so a refused engine never gets a translated document.
Result<QString> EngineInUse::prepare(const QString& generated) {
    const Result<> engine = usable();
    if (!engine.ok())
        return Result<QString>::failure(engine.error());
    return engineDocument(generated, documentVersion());
}

} // namespace orvik
