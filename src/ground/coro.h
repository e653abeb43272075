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
// A coroutine that waits for a signal of its own object awaits untilSignalOrGone(object,
// signal): it resumes when the object ends too, and its guard then says gone.
//
// The same guard serves a plain call that may delete its caller (an action that closes the
// screen it was pressed on). A lambda handed to connect() or QTimer::singleShot() names a
// context object instead: Qt drops the lambda with that object.
//
// QPointer is kept only as a weak reference held in a member, never as an await guard:
//   ground/coro.h              ResumeGuard's own reference to its owner.
//   ui/vpn_tab.h, vpn_tab.cpp  the cards by key: a card may be deleted by its own close.
//   ui/change_location_dialog  the rows by location: rows are rebuilt while the list changes.
//   ui/page_host.h             the stacked pages and the running slide: either may be closed.
//   ui/new_version_dialog.h    the update's state, which ends itself when the update finishes.
//   ui/controls/keep_alive_wrapper.h, my_tab_bar_button.h  the page or content they show.
//   ui/controls/my_tab_bar_button.h, ui/dialogs/*_dialog.h, warning_dialog.cpp  the AppState a
//                              dialog or button reads its texts from (absent in some tests).
//   ui/controls/my_button.h    the icon widget handed in, which its giver may still delete.
//   ui/controls/unit_widget.h  the widget whose size sets the unit, owned elsewhere.
//   ui/dialogs/dialog_answer.h the open overlay and its answer, closed by the user at any time.
//   ui/dialogs/dialog_overlay.h, widget_dialogs.h  the window the dialogs are drawn over.
//   backend/updater.h          the transfer under way, which its network manager may delete.
//
// One flag stands beside the guard: Updater's destroying_. Its destructor aborts the transfer,
// which resumes the waiting coroutine at once, inside the destructor, while the object (and so
// its guard) still counts as alive; the flag keeps that last turn from emitting signals.
#pragma once

#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <coroutine>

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

// Awaits signal of object, or the end of object, whichever comes first; a ResumeGuard of
// object made before tells which (it is gone after the end). Waiters resume in the order they
// began to wait. object must be a plain QObject (not a widget): its guards are cleared before
// it announces its end.
template <typename Object, typename Signal>
class UntilSignalOrGone {
public:
    UntilSignalOrGone(Object* object, Signal signal) : object_(object), signal_(signal) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        const auto resume = [this, waiting] {
            QObject::disconnect(fired_);
            QObject::disconnect(ended_);
            waiting.resume();
        };
        fired_ = QObject::connect(object_, signal_, object_, resume);
        ended_ = QObject::connect(object_, &QObject::destroyed, resume);
    }
    void await_resume() const noexcept {}

private:
    Object* object_;
    Signal signal_;
    QMetaObject::Connection fired_;
    QMetaObject::Connection ended_;
};

template <typename Object, typename Signal>
UntilSignalOrGone<Object, Signal> untilSignalOrGone(Object* object, Signal signal) {
    return {object, signal};
}

} // namespace orvik
