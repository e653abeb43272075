// Stale tunnel devices left behind by earlier engine runs: counted and removed.
#pragma once

#include <QCoroTask>

namespace orvik {

class NetAdapters {
public:
    static QCoro::Task<int> getQuantityUnknowns();
    static QCoro::Task<> deleteUnknowns();
};

} // namespace orvik
