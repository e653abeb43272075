// Until the full card exists: a plain row with the key's title.
#include "ui/key_card.h"

#include "keys/vpn_key.h"
#include "ui/controls/colors.h"
#include "ui/unit_panel.h"

#include <QHBoxLayout>

namespace orvik {
namespace {

class PlainKeyRow : public UnitPanel {
public:
    PlainKeyRow(std::shared_ptr<VpnKey> key, QWidget* parent)
        : UnitPanel(parent), key_(std::move(key)),
          title_(new UnitLabel(QStringLiteral("orvik"), {0.028, 0.02}, 400, colors::black, this)) {
        setObjectName(QStringLiteral("keyCard"));
        setBackground(colors::face);
        title_->setText(key_->title);
        auto* layout = new QHBoxLayout(this);
        layout->addWidget(title_);
    }

protected:
    void applyUnit(const SizeUnit& u) override {
        title_->applyUnit(u);
        setFixedHeight(qRound(u(0.075, 0.06)));
        const int margin = qRound(u(0.02));
        layout()->setContentsMargins(margin, 0, margin, 0);
    }

private:
    std::shared_ptr<VpnKey> key_;
    UnitLabel* title_;
};

} // namespace

QWidget* makeKeyCard(AppState&, std::shared_ptr<VpnKey> key, QWidget* parent) {
    return new PlainKeyRow(std::move(key), parent);
}

} // namespace orvik
