// Long work on the event loop in short slices. Between two slices the loop runs (timers, input,
// painting, network), so that a loop over thousands of items does not hold the window:
//
//     co_await inSlices(locations.size(), [&](qsizetype i) { locations[i]->getTitle(); });
//
// The work must only touch what outlives the wait (the awaiting coroutine's own values, shared
// pointers it holds): an object of the caller may be gone when the next slice runs, so the
// caller looks at its ResumeGuard after the co_await, not inside the work. The lines a slice
// logs are written to the log file together at the slice's end.
#pragma once

#include "ground/log.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <chrono>

namespace orvik {

// A slice's share of the event loop: well under a frame, so that the window keeps painting.
inline constexpr std::chrono::milliseconds kSliceBudget{4};

// Calls work(0) ... work(count - 1) in order.
template <typename Work>
QCoro::Task<> inSlices(qsizetype count, Work work,
                       std::chrono::milliseconds budget = kSliceBudget) {
    qsizetype next = 0;
    while (next < count) {
        {
            const Log::Batch lines;
            QElapsedTimer slice;
            slice.start();
            do
                work(next++);
            while (next < count && !slice.hasExpired(budget.count()));
        }
        if (next < count)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
}

} // namespace orvik
