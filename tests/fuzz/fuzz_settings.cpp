// The stored settings file, and a stored key list as it reads once decrypted.
#include "fuzz_common.h"
#include "store/preferences.h"

#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik;
    // The folder is static, so it lives across runs, and each run overwrites the same settings
    // file inside it.
    static QTemporaryDir folder;
    const QByteArray input = fuzz::bytes(data, size);
    {
        QFile file(folder.filePath(QString::fromLatin1(SettingsStore::kFileName)));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(input);
    }
    // Only PreferencesError is caught, as the store's expected rejection of bad input; any other
    // exception still escapes to the fuzzer.
    try {
        SettingsStore store(folder.path());
        (void)store.get(QStringLiteral("orvikvp.vpnKeys"));
    } catch (const PreferencesError&) {
    }
    // The same bytes are read as a key list. With exceptions turned off, bad input yields a
    // discarded value, which is_array rejects, and each element that converts is written back.
    const auto list = nlohmann::ordered_json::parse(
        input.constData(), input.constData() + input.size(), nullptr, false);
    if (list.is_array())
        for (const auto& element : list)
            if (const auto key = VpnKey::fromJson(element); key.ok())
                (void)key.value()->toJson();
    return 0;
}
