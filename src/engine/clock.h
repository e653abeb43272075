// Time as the connection sees it: a clock that keeps counting while the machine sleeps, and
// one-shot timers on it. The tunnel's backoff, its give-up window and the connection check's
// schedule all take it, so that a test drives time itself (ManualClock in the test support)
// instead of sleeping through it.
#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

namespace orvik {

// A pending call of a Clock; destroying it cancels the call.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since some fixed point, suspended time included (so that a timer that
    // comes long after it was due shows the sleep in between).
    virtual qint64 nowMs() const = 0;
    // Calls fn once, after ms, on the event loop; never after the returned timer is gone.
    [[nodiscard]] virtual std::unique_ptr<ClockTimer> singleShot(qint64 ms,
                                                                 std::function<void()> fn) = 0;

    // The real clock (CLOCK_BOOTTIME on Linux) with Qt's timers.
    static Clock& system();
};

} // namespace orvik
