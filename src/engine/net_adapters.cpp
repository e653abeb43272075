#include "engine/net_adapters.h"

namespace orvik {

// Linux removes a tunnel interface together with the process that created it.
QCoro::Task<int> NetAdapters::getQuantityUnknowns() {
    co_return 0;
}

QCoro::Task<> NetAdapters::deleteUnknowns() {
    co_return;
}

} // namespace orvik
