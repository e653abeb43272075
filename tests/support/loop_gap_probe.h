// The longest gap of the event loop while it runs: a 1 ms precise timer notes the time between
// its ticks; a tick that comes late means the loop was blocked (a synchronous wait, a long
// computation) for that long.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

namespace orvik::test {

class LoopGapProbe {
public:
    LoopGapProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
    }
    void start() {
        longest_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    // The longest gap since start(), in milliseconds (including the last stretch).
    double stop() {
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        timer_.stop();
        return longest_ / 1e6;
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

} // namespace orvik::test
