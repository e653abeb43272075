// Client of the service's HTTP backend.
#pragma once

#include <QObject>

namespace orvik {

class Api : public QObject {
    Q_OBJECT
public:
    explicit Api(QObject* parent = nullptr) : QObject(parent) {}
};

} // namespace orvik
