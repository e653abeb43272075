// A clock the test moves by hand: advance(ms) runs every timer that comes due on the way, in
// the order of their times, with the clock standing at each one's time. Nothing sleeps.
#pragma once

#include "engine/clock.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace orvik::test {

class ManualClock final : public Clock {
public:
    qint64 nowMs() const override { return now_; }

    std::unique_ptr<ClockTimer> singleShot(qint64 ms, std::function<void()> fn) override {
        const qint64 due = now_ + qMax<qint64>(0, ms);
        const auto id = nextId_++;
        pending_->emplace(std::make_pair(due, id), std::move(fn));
        return std::make_unique<Pending>(pending_, std::make_pair(due, id));
    }

    // Moves the clock on by ms, running the timers that come due.
    void advance(qint64 ms) {
        const qint64 until = now_ + ms;
        while (!pending_->empty() && pending_->begin()->first.first <= until) {
            auto first = pending_->begin();
            // A timer overdue after a jump runs at the time jumped to.
            now_ = std::max(now_, first->first.first);
            auto fn = std::move(first->second);
            pending_->erase(first);
            fn();
        }
        now_ = until;
    }
    // Jumps the clock without running anything (time that passed while nothing could run, as
    // in a sleep), then runs what is due.
    void jump(qint64 ms) {
        now_ += ms;
        advance(0);
    }
    // Timers waiting.
    std::size_t pending() const { return pending_->size(); }
    // When the next timer is due, from now (-1: none).
    qint64 nextDueIn() const {
        return pending_->empty() ? -1 : pending_->begin()->first.first - now_;
    }

private:
    using Key = std::pair<qint64, quint64>;
    using Queue = std::map<Key, std::function<void()>>;
    class Pending final : public ClockTimer {
    public:
        Pending(std::weak_ptr<Queue> queue, Key key) : queue_(std::move(queue)), key_(key) {}
        ~Pending() override {
            if (auto queue = queue_.lock())
                queue->erase(key_);
        }

    private:
        std::weak_ptr<Queue> queue_;
        Key key_;
    };

    qint64 now_ = 1000000;
    quint64 nextId_ = 0;
    std::shared_ptr<Queue> pending_ = std::make_shared<Queue>();
};

} // namespace orvik::test
