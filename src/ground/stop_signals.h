// The requests to stop that the system sends a process: SIGTERM (logout, shutdown, kill),
// SIGINT (Ctrl-C) and SIGHUP (the terminal closed). While a StopSignals exists they no longer end
// the process at once; each arrives as requested() on the event loop, so that the client can
// end its connection (routes, the desktop's proxy, the document) before it ends. Nothing on
// Windows, where a window gets its own close requests.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace orvik {

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    // The default handling of the three signals comes back.
    ~StopSignals() override;

signals:
    void requested();

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace orvik
