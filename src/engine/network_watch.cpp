#include "engine/network_watch.h"

namespace orvik {

// Until the platform's sources are in, a watch that never speaks.
std::unique_ptr<NetworkWatch> NetworkWatch::createSystem(QObject* parent) {
    return std::make_unique<NetworkWatch>(parent);
}

} // namespace orvik
