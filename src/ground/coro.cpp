#include "ground/coro.h"

#include "ground/log.h"
#include "ground/off_thread.h"

#include <exception>

namespace orvik {
namespace {

QCoro::Task<> watch(QCoro::Task<> task, const char* what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Unexpected failure of ") + QString::fromUtf8(what) +
                 QStringLiteral(": ") + QString::fromUtf8(error.what()));
    } catch (...) {
        Log::log(QStringLiteral("Unexpected failure of ") + QString::fromUtf8(what));
    }
}

} // namespace

QThreadPool& offThreadPool() {
    // Destroyed (and its threads joined) when the process ends.
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(4);
        return true;
    }();
    (void)sized;
    return pool;
}

void fireAndForget(QCoro::Task<> task, const char* what) {
    // The returned task is dropped: the coroutine runs on by itself and frees itself at its end.
    watch(std::move(task), what);
}

} // namespace orvik
