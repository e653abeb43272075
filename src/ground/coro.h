// How coroutines of this client start and resume.
//
// A coroutine of a QObject may resume after its object is gone (a card or screen closed while
// a request ran) or after the work it does has been given up (a newer connect of the same key).
// Such a coroutine takes a ResumeGuard as its first step and asks it after every co_await:
//
//     const ResumeGuard guard(this);            // or ResumeGuard(this, &connectGeneration_)
//     const auto answer = co_await request();
//     if (guard.gone())
//         co_return;
//
// A coroutine that nobody waits for is started with fireAndForget(task, "name"), so every such
// start is visible in the code and a failure that escapes it reaches the log by that name.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

namespace orvik {

class ResumeGuard {
public:
    // owner must be alive when the guard is made; generation, when given, belongs to owner and
    // the guard counts as gone once it differs from its value now.
    explicit ResumeGuard(QObject* owner, const int* generation = nullptr)
        : owner_(owner), generation_(generation), startedAt_(generation ? *generation : 0) {}

    // The object is gone, or a newer run of the same work has begun.
    bool gone() const {
        return owner_.isNull() || (generation_ != nullptr && *generation_ != startedAt_);
    }
    // Only the object: whether it may still be touched at all.
    bool ownerGone() const { return owner_.isNull(); }

private:
    QPointer<QObject> owner_;
    const int* generation_;
    int startedAt_;
};

// Starts task without waiting for it. An exception that leaves it is logged as a failure of
// `what` instead of being lost.
void fireAndForget(QCoro::Task<> task, const char* what);

} // namespace orvik
