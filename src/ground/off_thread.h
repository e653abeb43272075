// Runs a blocking call (a library call that waits for a desktop service, a process, a disk
// write) on a thread of its own, so that the event loop keeps running while it waits:
//
//     const QString answer = co_await offThread<QString>([] { return Dll::setSystemProxy("1"); });
//
// The call must not touch objects of the calling thread. The thread ends with the call, also
// when the awaiting coroutine is gone by then.
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <functional>
#include <thread>

namespace orvik {

template <typename Result>
QCoro::Task<Result> offThread(std::function<Result()> call) {
    QPromise<Result> promise;
    QFuture<Result> future = promise.future();
    std::thread([promise = std::move(promise), call = std::move(call)]() mutable {
        promise.start();
        promise.addResult(call());
        promise.finish();
    }).detach();
    co_return co_await future;
}

} // namespace orvik
