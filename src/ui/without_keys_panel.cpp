/*
 * Builds the empty-state panel: a navy caption bar with an icon and a title, a floppy picture, a
 * wrapped centred description, a row holding the QR and "enter key" buttons, and a row holding
 * "buy a new key", all stacked in one vertical column with spacer gaps between them. The
 * constructor adds every spacing and gap at zero size. applyUnit later sets all margins, spacings,
 * gaps and the landscape width from the size unit, so the panel has its real dimensions only once
 * a unit has been applied. Texts come from the app state's locale and are set again each time the
 * app state reports a change.
 */
#include "ui/without_keys_panel.h"

#include "states/app_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/painters.h"
#include "ui/navigation.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace orvik {
namespace {

// The vertical gaps of the column, top to bottom, in the size unit.
const UnitLength kGaps[] = {
    {0.02, 0.01},  // after the floppy picture
    {0.02, 0.02},  // after the text
    {0.02, 0.015}, // after the QR row
    {0.04, 0.03},  // after "buy a new key"
};

} // namespace

WithoutKeysPanel::WithoutKeysPanel(AppState& appState, QWidget* parent)
    : UnitPanel(parent), appState_(appState), captionBar_(new UnitPanel(this)),
      captionLayout_(new QHBoxLayout(captionBar_)),
      keysPicture_(new Picture(QStringLiteral("assets/keys.webp"), {0.06, 0.044}, captionBar_)),
      caption_(
          new UnitLabel(QStringLiteral("orvik"), {0.032, 0.024}, 400, colors::white, captionBar_)),
      floppy_(new Picture(QStringLiteral("assets/fdd.webp"), {0.15, 0.1}, this)),
      description_(
          new UnitLabel(QStringLiteral("robotoMono"), {0.024, 0.02}, 400, colors::black, this)),
      qr_(new MyButtonB(
          QStringLiteral("qr"), [this] { openQrAddingKeyScreen(appState_, this); }, std::nullopt,
          this)),
      enterKey_(new MyButton(
          false, QString(), colors::face, nullptr, [this] { openNewKeyPage(appState_, this); },
          this)),
      buyNewKey_(new MyButton(
          false, QString(), colors::face, nullptr, [] { openInBrowser(aboutLink("bot")); }, this)),
      column_(new QVBoxLayout(this)), buttonRow_(new QHBoxLayout()), buyRow_(new QHBoxLayout()) {
    setObjectName(QStringLiteral("withoutKeysPanel"));
    qr_->setObjectName(QStringLiteral("qrButton"));
    enterKey_->setObjectName(QStringLiteral("enterKeyButton"));
    buyNewKey_->setObjectName(QStringLiteral("buyNewKeyButton"));
    description_->setObjectName(QStringLiteral("withoutKeyDescription"));
    captionBar_->setBackground(colors::navy);
    caption_->setText(QStringLiteral("key.exe"));
    captionLayout_->setSpacing(0);
    // The spacing added next must stay item 1 of this layout, because applyUnit finds and resizes
    // it through itemAt(1); adding an item in front of it would resize the wrong one.
    captionLayout_->addWidget(keysPicture_, 0, Qt::AlignVCenter);
    captionLayout_->addSpacing(0); // set in applyUnit
    captionLayout_->addWidget(caption_, 1, Qt::AlignVCenter);

    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    buttonRow_->setSpacing(0);
    buttonRow_->addWidget(qr_);
    // This zero spacing is item 1 of buttonRow_, which applyUnit widens to the gap between the QR
    // button and "enter key"; with stretch 1, "enter key" takes the rest of the row.
    buttonRow_->addSpacing(0);
    buttonRow_->addWidget(enterKey_, 1);
    buyRow_->addWidget(buyNewKey_, 1);

    column_->setSpacing(0);
    column_->addWidget(captionBar_);
    column_->addWidget(floppy_, 0, Qt::AlignHCenter);
    // There is one spacer for each kGaps entry, since applyUnit indexes kGaps by its position in
    // gaps_. The Fixed vertical policy holds each gap at exactly the height it is given.
    for (int i = 0; i < 4; ++i)
        gaps_ << new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column_->addItem(gaps_[0]);
    column_->addWidget(description_);
    column_->addItem(gaps_[1]);
    column_->addLayout(buttonRow_);
    column_->addItem(gaps_[2]);
    column_->addLayout(buyRow_);
    column_->addItem(gaps_[3]);

    // The explicit call fills the texts before any change arrives; the connection then refreshes
    // them on every later change, such as a new locale.
    connect(&appState_, &AppState::changed, this, &WithoutKeysPanel::retranslate);
    retranslate();
}

void WithoutKeysPanel::retranslate() {
    const LocaleCustom& locale = appState_.localeCustom;
    description_->setText(locale.text(QStringLiteral("withoutKeyDescription")));
    enterKey_->setText(locale.text(QStringLiteral("enterKey")));
    buyNewKey_->setText(locale.text(QStringLiteral("buyNewKey")));
}

QSize WithoutKeysPanel::sizeHint() const {
    const SizeUnit u = unit();
    const QSize hint = UnitPanel::sizeHint();
    // In landscape the reported width is u(0.6), the same width applyUnit fixes, so a parent
    // layout asks for what the panel will really take. Otherwise the width comes from the layout,
    // and the height always does.
    return {u.landscape ? qRound(u(0.6)) : hint.width(), hint.height()};
}

void WithoutKeysPanel::applyUnit(const SizeUnit& u) {
    const int frame = qRound(u(0.006));
    column_->setContentsMargins(frame, frame, frame, frame);
    captionBar_->setFixedHeight(qRound(u(0.075, 0.056)));
    captionLayout_->setContentsMargins(qRound(u(0.0075)), 0, 0, 0);
    // Item 1 is the spacing placed between the keys picture and the caption in the constructor.
    captionLayout_->itemAt(1)->spacerItem()->changeSize(qRound(u(0.01)), 0);
    caption_->applyUnit(u);
    description_->applyUnit(u);
    const int side = qRound(u(0.025));
    description_->setContentsMargins(side, 0, side, 0);
    buttonRow_->setContentsMargins(side, 0, side, 0);
    buttonRow_->itemAt(1)->spacerItem()->changeSize(qRound(u(0.02)), 0);
    buyRow_->setContentsMargins(side, 0, side, 0);
    for (int i = 0; i < gaps_.size(); ++i)
        gaps_[i]->changeSize(0, qRound(u(kGaps[i])), QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Landscape pins the width to u(0.6). Portrait resets both the minimum and the maximum,
    // through the comma expression, so that a width pinned earlier in landscape does not remain
    // after a switch.
    if (u.landscape)
        setFixedWidth(qRound(u(0.6)));
    else
        setMaximumWidth(QWIDGETSIZE_MAX), setMinimumWidth(0);
    // changeSize on a spacer does not notify its layout, so each affected layout is invalidated
    // for the new sizes to be used.
    captionLayout_->invalidate();
    buttonRow_->invalidate();
    column_->invalidate();
}

void WithoutKeysPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), colors::face);
    paintBorder(painter, size(), unit()(0.003));
}

} // namespace orvik
