// The dynamic Outline key's answer: YAML (or JSON) with method, password, server, server_port.
#include "fuzz_common.h"
#include "keys/vpn_key.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(orvik::VpnKey::kOutlineAnswerMaxBytes))
        return 0; // the fetch refuses larger answers before parsing
    (void)orvik::VpnKey::parseOutlineDynamicAnswer(orvik::fuzz::bytes(data, size));
    return 0;
}
