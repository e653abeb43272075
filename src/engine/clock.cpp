#include "engine/clock.h"

#include <QObject>
#include <QTimerEvent>
#include <chrono>

#ifdef Q_OS_LINUX
#include <ctime>
#endif

namespace orvik {
namespace {

// One Qt timer. The call may destroy this object: the timer is killed and the call moved out
// before it runs, and Qt allows an object to go inside its own event handler.
class QtClockTimer final : public QObject, public ClockTimer {
public:
    QtClockTimer(qint64 ms, std::function<void()> fn) : fn_(std::move(fn)) {
        id_ = startTimer(std::chrono::milliseconds(qMax<qint64>(0, ms)), Qt::PreciseTimer);
    }

protected:
    void timerEvent(QTimerEvent* event) override {
        if (event->timerId() != id_)
            return;
        killTimer(id_);
        id_ = 0;
        auto fn = std::move(fn_);
        if (fn)
            fn();
    }

private:
    int id_ = 0;
    std::function<void()> fn_;
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override {
#ifdef Q_OS_LINUX
        // The monotonic clock stops while the machine sleeps; the boot-time clock does not.
        timespec now{};
        if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
            return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
        // Elsewhere the steady clock counts through sleep.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::unique_ptr<ClockTimer> singleShot(qint64 ms, std::function<void()> fn) override {
        return std::make_unique<QtClockTimer>(ms, std::move(fn));
    }
};

} // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

} // namespace orvik
