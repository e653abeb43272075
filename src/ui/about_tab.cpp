#include "ui/about_tab.h"

#include "states/app_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_label.h"
#include "ui/navigation.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvik {
namespace {

struct Entry {
    const char* captionKey;
    const char* picture;
    const char* link; // member of the configuration's "aboutLinks"
};

const Entry kEntries[] = {
    {"telegramBot", "assets/TG.webp", "bot"},
    {"controlPanel", "assets/Home.webp", "cabinet"},
    {"supportChat", "assets/Messages.webp", "support"},
    {"telegramChannel", "assets/tumblr.png", "news"},
    {"privacy", "assets/Incognito.webp", "privacy"},
    {"termsOfUse", "assets/Notes.webp", "terms"},
    {"faq", "assets/Translate.webp", "faq"},
};

} // namespace

QStringList AboutTab::addresses() {
    QStringList list;
    for (const Entry& entry : kEntries)
        list << aboutLink(entry.link);
    return list;
}

AboutTab::AboutTab(AppState& appState, QWidget* parent)
    : UnitPanel(parent), appState_(appState), column_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("aboutTab"));
    setBackground(colors::blue);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    for (const Entry& entry : kEntries) {
        const char* link = entry.link;
        auto* label = new MyLabel(
            QString::fromLatin1(entry.picture), QString(),
            [link] { openInBrowser(aboutLink(link)); }, this);
        label->setObjectName(QString::fromLatin1(entry.captionKey));
        links_ << label;
    }
    connect(&appState_, &AppState::changed, this, &AboutTab::retranslate);
    retranslate();
    arrange(false);
}

void AboutTab::retranslate() {
    for (int i = 0; i < links_.size(); ++i)
        links_[i]->setCaption(
            appState_.localeCustom.text(QString::fromLatin1(kEntries[i].captionKey)));
}

void AboutTab::applyUnit(const SizeUnit& u) {
    arrange(u.landscape);
}

// Portrait: two to a row in order, the last one alone in the fourth row. Landscape: four in
// the first row, three in the second. Rows are spread evenly over the height, and every entry
// takes an equal share of its row.
void AboutTab::arrange(bool landscape) {
    if (arrangedFor_ == int(landscape))
        return;
    arrangedFor_ = int(landscape);
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* inner = row->takeAt(0))
                delete inner;
        }
        delete item;
    }
    const QList<int> rowSizes = landscape ? QList<int>{4, 3} : QList<int>{2, 2, 2, 1};
    int next = 0;
    column_->addStretch(1);
    for (int count : rowSizes) {
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        // Equal cells; each entry stands at the top of its cell, so the pictures of a row
        // line up when a caption wraps.
        for (int i = 0; i < count; ++i)
            row->addWidget(links_[next++], 1, Qt::AlignHCenter | Qt::AlignTop);
        column_->addLayout(row);
        column_->addStretch(1);
    }
}

} // namespace orvik
