// The longest gap of the event loop while it runs: a 1 ms precise timer notes the time between
// its ticks; a tick that comes late means the loop was blocked (a synchronous wait, a long
// computation) for that long. Beside it, the most CPU time the loop's thread used between two
// ticks: on a busy machine a gap can be far longer than the loop's own work, when the thread
// waits to be scheduled.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <ctime>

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
            const qint64 cpu = threadCpuNanoseconds();
            longestCpu_ = std::max(longestCpu_, cpu - lastCpu_);
            lastCpu_ = cpu;
        });
    }
    void start() {
        longest_ = 0;
        longestCpu_ = 0;
        clock_.start();
        last_ = 0;
        lastCpu_ = threadCpuNanoseconds();
        timer_.start();
    }
    // The longest gap since start(), in milliseconds (including the last stretch).
    double stop() {
        longest_ = std::max(longest_, clock_.nsecsElapsed() - last_);
        timer_.stop();
        longestCpu_ = std::max(longestCpu_, threadCpuNanoseconds() - lastCpu_);
        return longest_ / 1e6;
    }
    // The most CPU time of the loop's thread between two ticks up to stop(), in milliseconds.
    double longestCpu() const { return longestCpu_ / 1e6; }

private:
    static qint64 threadCpuNanoseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    qint64 lastCpu_ = 0;
    qint64 longestCpu_ = 0;
};

} // namespace orvik::test
