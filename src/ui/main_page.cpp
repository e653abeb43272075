#include "ui/main_page.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"

#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace orvik {

MainPage::MainPage(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), backend_(new MainPageBackend(*state.api, this)),
      empty_(new QLabel(this)), list_(new QListWidget(this)) {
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
    // After the first frame: firewall rule, the service's addresses, the version check.
    QTimer::singleShot(0, this, [this] {
        fireAndForget(backend_->afterFirstFrame(), "the main page's first-frame steps");
    });
}

void MainPage::rebuild() {
    list_->clear();
    for (const auto& key : state_.keys())
        list_->addItem(key->title);
    empty_->setText(state_.localeCustom.text(QStringLiteral("withoutKeyDescription")));
    empty_->setVisible(state_.keys().isEmpty());
    list_->setVisible(!state_.keys().isEmpty());
}

} // namespace orvik
