// Small pieces the benchmark programs share.
#pragma once

#include "ground/dialogs.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdio>

namespace orvik::bench {

// Errors go to the console; every question is answered so that the run goes on.
class QuietDialogs final : public Dialogs {
public:
    void showErrorDialog(const QString& errorText) override {
        std::fprintf(stderr, "error: %s\n", qPrintable(errorText));
    }
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override { co_return true; }
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override { co_return false; }
};

inline double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

} // namespace orvik::bench
