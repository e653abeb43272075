#include "ui/main_page.h"

#include "app/app_state.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

namespace orvik {

MainPage::MainPage(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), empty_(new QLabel(this)), list_(new QListWidget(this)) {
    setObjectName(QStringLiteral("mainPage"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Orvik VPN"), this);
    title->setAlignment(Qt::AlignCenter);
    QFont big = title->font();
    big.setPointSize(big.pointSize() + 6);
    big.setBold(true);
    title->setFont(big);
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setObjectName(QStringLiteral("emptyState"));
    list_->setObjectName(QStringLiteral("keyList"));
    layout->addWidget(title);
    layout->addWidget(empty_);
    layout->addWidget(list_, 1);
    connect(&state_, &AppState::changed, this, &MainPage::rebuild);
    state_.vpnKeys.listen(this, [this] { rebuild(); });
    rebuild();
}

void MainPage::rebuild() {
    list_->clear();
    for (const auto& key : state_.keys())
        list_->addItem(key->title);
    empty_->setText(state_.localeCustom.text(QStringLiteral("noKeys")));
    empty_->setVisible(state_.keys().isEmpty());
    list_->setVisible(!state_.keys().isEmpty());
}

} // namespace orvik
