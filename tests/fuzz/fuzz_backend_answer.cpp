// The backend's answers: the body decoded by its declared content type, the lines the log
// writes of it, and what the client reads from it (the version answer and the allowed-addresses
// answer). The first byte chooses the content type.
#include "backend/api.h"
#include "backend/backend_answers.h"
#include "fuzz_common.h"
#include "ground/log.h"

#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    orvik::fuzz::start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvik;
    if (size == 0)
        return 0;
    static const QByteArray types[] = {"application/json", "application/json; charset=utf-8",
                                       "text/plain", "application/problem+json"};
    const QByteArray& type = types[data[0] % 4];
    const ApiResponse response = ApiResponse::fromBody(200, type, fuzz::bytes(data + 1, size - 1));
    // What Api writes to the log for an answer, with and without the key withheld.
    Log::log(QStringLiteral("Response getting version: ") + response.logText(false));
    Log::log(QStringLiteral("Response getting qr-connect: ") + response.logText(true));
    (void)response.text();
    // What the main page reads from the version and allowed-addresses answers; their failures
    // become log lines.
    try {
        if (const auto found = readVersionAnswer(response.data, "1.2.3"); found && found->linkError)
            Log::log(QString::fromStdString(*found->linkError));
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Unknown error get actual version: ") +
                 QString::fromUtf8(error.what()));
    }
    try {
        QStringList domains;
        QStringList ips;
        readAllowedAnswer(response.data, domains, ips);
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("getAllowedError: ") + QString::fromUtf8(error.what()));
    }
    return 0;
}
