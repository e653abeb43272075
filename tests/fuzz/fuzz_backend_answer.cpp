// The backend's answers: the body decoded by its declared content type, and the texts the log
// shows of it. The first byte chooses the content type.
#include "backend/api.h"
#include "fuzz_common.h"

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
    (void)response.text();
    (void)response.logText(true);
    if (response.data.is_object()) {
        (void)response.data.value("windows_version", std::string());
        (void)response.data.contains("domains");
    }
    return 0;
}
