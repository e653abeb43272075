/*
 * Turns the three stop signals into requested() on the event loop. Each signal handler writes one
 * byte to one end of a socket pair, and a QSocketNotifier on the other end wakes the loop, which
 * drains the bytes and emits requested(). The pair is made once per process and shared by every
 * instance; the destructor puts the default handling back only when this instance has a notifier.
 */
#include "ground/stop_signals.h"

#include <QSocketNotifier>

#ifndef _WIN32
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvik {

#ifndef _WIN32
namespace {

// The handler's end and the loop's end of a socket pair: a handler may only write.
int pipeEnds[2] = {-1, -1};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Does only a write(), which a signal handler may call; if the write fails, the signal is lost.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(pipeEnds[0], &byte, 1);
}

} // namespace
#endif

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifndef _WIN32
    if (pipeEnds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(pipeEnds[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Reads up to 16 bytes at once, so several signals that arrive together give one
        // requested().
        [[maybe_unused]] auto read = ::read(pipeEnds[1], bytes, sizeof bytes);
        emit requested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that a signal interrupts resume instead of failing.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
#endif
}

StopSignals::~StopSignals() {
#ifndef _WIN32
    if (notifier_)
        for (const int signal : kStopSignals)
            std::signal(signal, SIG_DFL);
#endif
}

} // namespace orvik
