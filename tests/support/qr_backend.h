// The backend stand-in of the QR pairing: a local HTTPS server answering the registration and
// the polls of one pairing code.
#pragma once

#include "http_test_server.h"
#include "test_ca.h"

#include <QByteArray>
#include <QList>
#include <algorithm>

namespace orvik::test {

// The backend: the registration answers newStatus; the polls take answers from the list in
// turn, the last repeating ("425", "500", or a 200 body).
struct QrBackend {
    HttpTestServer server;
    int newStatus = 200;
    QList<QByteArray> polls;
    int pollsServed = 0;

    explicit QrBackend(const TestCa& ca) : server(&ca) {
        server.listen();
        server.setHandler([this](const HttpRequest& request) {
            HttpResponse response;
            response.headers << std::pair<QByteArray, QByteArray>("Content-Type",
                                                                  "application/json");
            if (request.target.contains("new_qr_connect")) {
                response.status = newStatus;
                response.body = "{}";
                return response;
            }
            const QByteArray answer = polls.value(std::min<int>(pollsServed, polls.size() - 1));
            ++pollsServed;
            bool isStatus = false;
            const int status = answer.toInt(&isStatus);
            response.status = isStatus ? status : 200;
            response.body = isStatus ? QByteArray("{\"detail\":\"wait\"}") : answer;
            return response;
        });
    }
    int requests(const char* operation) const {
        int count = 0;
        for (const HttpRequest& request : server.requests())
            count += request.target.contains(operation) ? 1 : 0;
        return count;
    }
};

} // namespace orvik::test
