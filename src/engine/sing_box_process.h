// One sing-box child process: started with "run -c <document>", its error output decoded as
// UTF-8, freed of terminal colour codes and handed on chunk by chunk, killed on request.
// Standard output is not read.
#pragma once

#include "engine/helper_engine.h"
#include "engine/terminal_codes.h"
#include "ground/result.h"

#include <QCoroTask>
#include <QObject>
#include <QProcess>
#include <QStringDecoder>
#include <memory>
#include <optional>

namespace orvik {

class SingBoxProcess : public QObject {
    Q_OBJECT
public:
    explicit SingBoxProcess(QObject* parent = nullptr);
    ~SingBoxProcess() override;

    // "lib_win/sing-box" ("lib_win/sing-box.exe" on Windows), relative to the working directory.
    static QString executablePath();

    // Starts the engine on the document; a failure says why it did not start.
    QCoro::Task<Result<>> start(const QString& documentPath);
    // The tunnel's engine: started as by start(), or, where the document opens a TUN interface
    // that this process may not set up, by the privileged helper (HelperEngine).
    QCoro::Task<Result<>> startTunnel(const QString& documentPath);
    qint64 processId() const;
    bool isRunning() const;
    // The exit code once it has ended.
    int exitCode() const;
    void kill();

signals:
    void errorOutput(const QString& chunk);
    void finished(int exitCode);
    // The start has either succeeded or failed.
    void startSettled();

private:
    QProcess process_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    TerminalCodeFilter codes_;
    std::unique_ptr<HelperEngine> helper_;
};

// The Clash API delay test of one outbound: GET /proxies/<tag>/delay with the bearer secret, on
// a loopback connection of its own that the API closes after its answer. The delay in
// milliseconds, or nothing for any other answer; a failure when the request got no HTTP answer
// at all (refused, closed early, no whole answer within timeoutMs + 2 seconds).
QCoro::Task<Result<std::optional<int>>> clashDelay(int port, const QString& tag,
                                                   const QString& testUrl, const QString& secret,
                                                   int timeoutMs = 5000);

} // namespace orvik
