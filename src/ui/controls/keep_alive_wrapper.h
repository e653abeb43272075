// Holds a page (the VPN tab) so that it lives on while another tab is shown: switching tabs
// hides the wrapper instead of building the page anew.
#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace orvik {

class KeepAliveWrapper : public QWidget {
    Q_OBJECT
public:
    explicit KeepAliveWrapper(QWidget* page, QWidget* parent = nullptr) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(page);
        page_ = page;
    }

    QWidget* page() const { return page_; }

private:
    QPointer<QWidget> page_;
};

} // namespace orvik
