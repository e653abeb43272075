// VLESS input: the subscription answer (Base64 of one "vless://" link per line) and a single
// link through every field parser.
#include "fuzz_common.h"
#include "keys/vpn_key.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik;
    const QByteArray input = fuzz::bytes(data, size);
    auto key =
        std::make_shared<VpnKey>(QStringLiteral("https://sub.example/s"), QStringLiteral("Fuzz"));
    const VlessFetchResult result = VpnKey::parseVlessSubscription(key, input);
    if (const auto* list = std::get_if<VlessStaticList>(&result))
        for (const auto& location : *list) {
            location->getAddressPort();
            location->getLocation();
            location->getTitle();
        }
    VlessStatic link(QString::fromUtf8(input), key);
    link.parseConnectionParams();
    link.getAddressPort();
    link.getLocation();
    link.getTitle();
    (void)link.hasUsablePort();
    return 0;
}
