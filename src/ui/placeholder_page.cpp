#include "ui/placeholder_page.h"

#include "ui/controls/colors.h"
#include "ui/controls/my_button.h"
#include "ui/page_host.h"

#include <QVBoxLayout>

namespace orvik {

PlaceholderPage::PlaceholderPage(const QString& screenName, QWidget* parent)
    : UnitPanel(parent), screenName_(screenName),
      title_(new UnitLabel(QStringLiteral("orvik"), {0.038, 0.032}, 700, colors::white, this)),
      note_(new UnitLabel(QStringLiteral("robotoMono"), {0.024, 0.02}, 400, colors::white, this)),
      close_(new MyButton(
          false, QStringLiteral("close"), colors::face, nullptr,
          [this] {
              // PageHost::of gives nullptr when the window has no page host, and then the button
              // does nothing.
              if (PageHost* host = PageHost::of(this))
                  host->pop(this);
          },
          this)) {
    setObjectName(QStringLiteral("placeholderPage"));
    setBackground(colors::blue);
    title_->setText(screenName);
    title_->setAlignment(Qt::AlignCenter);
    note_->setText(QStringLiteral("This screen is not built yet."));
    note_->setAlignment(Qt::AlignCenter);
    note_->setWordWrap(true);
    auto* layout = new QVBoxLayout(this);
    // Equal stretches above and below keep the title and note centred in the space over the
    // button.
    layout->addStretch(1);
    layout->addWidget(title_);
    layout->addWidget(note_);
    layout->addStretch(1);
    layout->addWidget(close_);
}

void PlaceholderPage::applyUnit(const SizeUnit& u) {
    title_->applyUnit(u);
    note_->applyUnit(u);
    // Margins (0.04 U) and spacing (0.02 U) are rounded to whole pixels, so they follow the unit
    // like the labels do.
    const int margin = qRound(u(0.04));
    layout()->setContentsMargins(margin, margin, margin, margin);
    layout()->setSpacing(qRound(u(0.02)));
}

} // namespace orvik
