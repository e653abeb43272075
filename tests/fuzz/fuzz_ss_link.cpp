// Outline keys as the user pastes them: the kind of an access string and the static "ss://"
// link parser.
#include "fuzz_common.h"
#include "keys/vpn_key.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik;
    const QString access = QString::fromUtf8(fuzz::bytes(data, size));
    (void)getVpnKeyType(access);
    (void)VpnKey::getOutlineStaticConnectionParams(access);
    (void)VpnKey::checkIsOrvik(access);
    return 0;
}
