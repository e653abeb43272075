// Work beside the event loop, and the one rule for threads in this client.
//
// Everything runs on the event loop's thread, with one exception: a blocking call (a library
// call that waits for a desktop service, parsing a large subscription, making a large document)
// may run on the small pool below while the awaiting coroutine waits:
//
//     const QString answer = co_await offThread<QString>([] { return Dll::setSystemProxy("1"); });
//
// The rule: values in, values out. The call takes copies of what it needs and gives back a
// value; it touches no object of the loop's thread, does not log (the log is the loop's), and
// whatever it throws comes back to the awaiting coroutine at its co_await. The pool's threads
// are joined when the process ends; nothing runs on a detached thread.
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

namespace orvik {

// The pool that offThread runs on (a few threads; blocking calls are short and rare).
QThreadPool& offThreadPool();

template <typename Result>
QCoro::Task<Result> offThread(std::function<Result()> call) {
    // The exception travels as a value, so that any exception (not only Qt's own kind) reaches
    // the awaiting coroutine unchanged. The exception comes first, so that a result type
    // without a default value can travel too.
    using Outcome = std::variant<std::exception_ptr, Result>;
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    offThreadPool().start([promise, call = std::move(call)]() {
        try {
            promise->addResult(Outcome(std::in_place_index<1>, call()));
        } catch (...) {
            promise->addResult(Outcome(std::in_place_index<0>, std::current_exception()));
        }
        promise->finish();
    });
    Outcome outcome = co_await future;
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*failure);
    co_return std::move(std::get<Result>(outcome));
}

} // namespace orvik
