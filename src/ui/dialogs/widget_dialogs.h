// The client's message dialogs shown over its window (installed by MyApp).
#pragma once

#include "ground/dialogs.h"

#include <QPointer>
#include <QWidget>

namespace orvik {

class WidgetDialogs : public Dialogs {
public:
    explicit WidgetDialogs(QWidget* window) : window_(window) {}

    void showErrorDialog(const QString& errorText) override;
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override;
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override;

private:
    QPointer<QWidget> window_;
};

} // namespace orvik
