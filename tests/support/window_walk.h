// Steps through the client's window as a person takes them, for the tests that walk the whole
// client against the demo service: pressing a control, the settings' mode, the key page with a
// pasted key, the card that follows, and a picture of each step.
#pragma once

#include "states/key_page_new_state.h"
#include "test_util.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_setting.h"
#include "ui/key_card.h"
#include "ui/key_page.h"
#include "ui/main_page.h"
#include "ui/settings_screen.h"
#include "ui/vpn_tab.h"
#include "ui/without_keys_panel.h"
#include "ui_steps.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>

namespace orvik::test {

// The window's picture of each step, numbered, kept in a folder (none without one).
class StepPictures {
public:
    explicit StepPictures(QString folder = {}) : folder_(std::move(folder)) {}

    void take(QWidget& window, const QString& step) {
        QTest::qWait(150); // animations and repaints of the step
        if (folder_.isEmpty())
            return;
        const QString file = QStringLiteral("%1/%2-%3.png")
                                 .arg(folder_)
                                 .arg(++shot_, 2, 10, QLatin1Char('0'))
                                 .arg(step);
        QVERIFY2(window.grab().save(file), qPrintable(file));
        qInfo().noquote() << "screenshot:" << file;
    }

private:
    QString folder_;
    int shot_ = 0;
};

// The top page of this kind once it is shown and has slid in; null when none comes.
template <typename Page>
Page* shownPage(QWidget& window) {
    Page* page = nullptr;
    if (!waitFor([&] {
            page = window.findChild<Page*>();
            return page && page->isVisible();
        }))
        return nullptr;
    QTest::qWait(400); // the page slides in
    return page;
}

// Opens the settings, presses the mode row `row` (0 "VPN", 1 "System proxy"), takes the step's
// picture and closes the settings again. Empty, or what went wrong.
inline QString chooseMode(QWidget& window, MainPage* main, int row, StepPictures& pictures,
                          const QString& step) {
    press(main->settingsButton());
    auto* settings = shownPage<SettingsScreen>(window);
    if (!settings)
        return QStringLiteral("the settings did not open");
    const auto modes = settings->modePanel()->rows();
    if (modes.size() != 2)
        return QStringLiteral("the settings show %1 modes").arg(modes.size());
    press(modes[row]);
    pictures.take(window, step);
    press(settings->closeButton());
    if (!waitFor([&] { return window.findChild<SettingsScreen*>() == nullptr; }))
        return QStringLiteral("the settings did not close");
    return {};
}

// Opens the key page from the empty tab's panel and pastes text there from the clipboard; the
// page, or null when it did not open.
inline KeyPageNew* pasteOnKeyPage(QWidget& window, MainPage* main, const QString& text,
                                  StepPictures& pictures) {
    press(main->vpnTab()->withoutKeysPanel()->enterKeyButton());
    auto* page = shownPage<KeyPageNew>(window);
    if (!page)
        return nullptr;
    pictures.take(window, QStringLiteral("key-page-empty"));
    QGuiApplication::clipboard()->setText(text);
    press(page->pasteButton());
    return page;
}

// The one key card of the tab once it has loaded its key (locations and all); null otherwise.
inline KeyCardNew* loadedCard(MainPage* main) {
    QList<QWidget*> cards;
    if (!waitFor([&] {
            cards = main->vpnTab()->keyCards();
            return cards.size() == 1;
        }))
        return nullptr;
    auto* card = qobject_cast<KeyCardNew*>(cards.first());
    if (!card || !waitFor([&] { return card->bodyKind() == KeyCardBody::Kind::ready; }, 30000))
        return nullptr;
    return card;
}

} // namespace orvik::test
