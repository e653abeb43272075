// The longest gap of the event loop while it runs: a 1 ms precise timer notes the time between
// its ticks; a tick that comes late means the loop was blocked (a synchronous wait, a long
// computation) for that long, or, on a busy machine, that its thread waited for a processor.
// The processor time the thread used between two ticks tells the two apart: the longest such
// stretch is work done on the loop in one go.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <time.h>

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
            const qint64 used = threadTime();
            busiest_ = std::max(busiest_, used - lastUsed_);
            lastUsed_ = used;
        });
    }
    void start() {
        longest_ = 0;
        busiest_ = 0;
        clock_.start();
        last_ = 0;
        lastUsed_ = threadTime();
        timer_.start();
    }
    // The longest gap since start(), in milliseconds (including the last stretch).
    double stop() {
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        busiest_ = std::max(busiest_, threadTime() - lastUsed_);
        timer_.stop();
        return longest_ / 1e6;
    }
    // The most processor time the thread used between two ticks until stop(), in milliseconds.
    double busiest() const { return busiest_ / 1e6; }

private:
    static qint64 threadTime() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 lastUsed_ = 0;
    qint64 busiest_ = 0;
};

} // namespace orvik::test
