// The bevelled controls driven with synthetic mouse and key events: press and release, drags,
// keyboard activation, the busy state, focus that follows the mouse, and sizes in the unit U.
#include "engine/dll.h"
#include "states/app_state.h"
#include "store/preferences.h"
#include "test_env.h"
#include "ui/assets.h"
#include "ui/controls/colors.h"
#include "ui/controls/keep_alive_wrapper.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_button_c.h"
#include "ui/controls/my_button_e.h"
#include "ui/controls/my_label.h"
#include "ui/controls/my_tab_bar_button.h"
#include "ui/controls/ping_loading_icon.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace orvik;

namespace {

// A window of the client's size with one control in it, shown and active.
struct Window {
    // Lays out the one control centred in a window of the client's default size and waits until
    // the window is active, because the focus and keyboard checks below need an active window.
    explicit Window(QWidget* control, QSize size = {393, 752}) {
        window.resize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(control, 0, Qt::AlignCenter);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
    }
    // The layout reparents the control to this widget, so the control is destroyed with the Window
    // at the end of each test.
    QWidget window;
};

// Delivers a mouse event straight to the widget, bypassing the window system; the changing button
// is Left for press and release and none for moves, while buttons is the held state after the
// event, so a release passes Qt::NoButton and a drag move passes Qt::LeftButton.
void send(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Sends an enter event at point (2, 2) inside the widget; the tests use it to stand for the
// pointer moving onto a control, which should take the focus.
void hover(QWidget* target) {
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), target->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(target, &event);
}

// A bare leave event; the tests expect the control to give up its focus on it.
void unhover(QWidget* target) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(target, &event);
}

} // namespace

class TestControls : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Each test points the engine at the fake library before any AppState is created.
        Dll::setLibraryPath(QStringLiteral(ORVIK_TEST_BIN_DIR "/fakes/liborvikvpn_fake.so"));
    }

    // The selected look follows the application state's tab at once; the selected tab never
    // shows the focus rectangle; Enter calls the tab and keeps the focus.
    void tabBarButtonFollowsTheCurrentTab() {
        // The environment lives for this test only, and AppState must signal loaded before the tab
        // buttons read its tab.
        test::TestEnv env;
        QWidget window;
        window.resize(393, 752);
        // Parented to the window, so it is deleted with it at the end of the test.
        auto* appState = new AppState(&window);
        QSignalSpy loaded(appState, &AppState::loaded);
        QVERIFY(loaded.wait(5000));
        int calls = 0;
        // Tab 0 only counts its calls while tab 1 changes the application's tab, so the test can
        // tell a plain callback from a change of selection.
        auto* vpn = new MyTabBarButton(
            0, [&] { ++calls; }, new QLabel("VPN"));
        auto* about = new MyTabBarButton(
            1, [&] { appState->changeTab(1); }, new QLabel("About"));
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(vpn);
        layout->addWidget(about);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Each tab gets half of the width left after 0.06 U: (393 − 572.5 × 0.06) / 2 = (393 −
        // 34.35) / 2 = 179.325, rounded to 179.
        QCOMPARE(vpn->width(), qRound((393 - 572.5 * 0.06) / 2));
        appState->changeTab(0);
        QVERIFY(vpn->isSelected());
        QVERIFY(!about->isSelected());
        // The focus dots lie on the row int(572.5 × 0.02 / 2) = int(5.725) = 5 pixels from the
        // top.
        const int d = int(572.5 * 0.02 / 2);
        auto rowHasDots = [&](MyTabBarButton* tab) {
            const QImage image = tab->grab().toImage();
            int black = 0;
            // The row counts as dotted when more than a sixth of its pixels are black.
            for (int x = 0; x < image.width(); ++x)
                black += image.pixelColor(x, d) == colors::black;
            return black > image.width() / 6;
        };
        // Selected: checkerboard (white and face cells) inside a sunken bevel.
        hover(vpn);
        // Hovering alone moves the focus onto the tab.
        QVERIFY(vpn->hasFocus());
        QImage selected = vpn->grab().toImage();
        QCOMPARE(selected.pixelColor(selected.width() / 2, 0), colors::black);
        // Two pixels two apart on one row must be one white and one face colour, whichever cell
        // the checkerboard starts with.
        const QColor a = selected.pixelColor(20, 20), b = selected.pixelColor(22, 20);
        QVERIFY((a == colors::white && b == colors::face) ||
                (a == colors::face && b == colors::white));
        QVERIFY(!rowHasDots(vpn));
        // Return on the selected tab runs its callback once and leaves the focus where it is.
        QTest::keyClick(vpn, Qt::Key_Return);
        QCOMPARE(calls, 1);
        QVERIFY(vpn->hasFocus());
        // Unselected under the pointer: raised with the dots; pressing it changes the tab.
        hover(about);
        QImage unselected = about->grab().toImage();
        QCOMPARE(unselected.pixelColor(unselected.width() / 2, 0), colors::white);
        QVERIFY(rowHasDots(about));
        // Space runs about's callback, appState->changeTab(1), and both tabs must take their new
        // selection from the state with no further event.
        QTest::keyClick(about, Qt::Key_Space);
        QVERIFY(about->isSelected());
        QVERIFY(!vpn->isSelected());
        QVERIFY(about->hasFocus());
        QVERIFY(!rowHasDots(about));
    }

    // A label calls on the press itself, and keeps the focus after Enter.
    void labelCallsOnPress() {
        int calls = 0;
        auto* label = new MyLabel("assets/TG.webp", "Telegram", [&] { ++calls; });
        Window w(label);
        // The callback fires on the press itself, so the release that follows must not add a
        // second call.
        send(label, QEvent::MouseButtonPress, label->rect().center(), Qt::LeftButton);
        QCOMPARE(calls, 1);
        send(label, QEvent::MouseButtonRelease, label->rect().center(), Qt::NoButton);
        QCOMPARE(calls, 1);
        hover(label);
        QVERIFY(label->hasFocus());
        QTest::keyClick(label, Qt::Key_Return);
        QCOMPARE(calls, 2);
        QVERIFY(label->hasFocus());
        // The focus dots lie on the label's own edge.
        const QImage image = label->grab().toImage();
        // The focus rectangle starts at the very corner pixel of the label.
        QCOMPARE(image.pixelColor(0, 0), colors::black);
        unhover(label);
        QVERIFY(!label->hasFocus());
    }

    // 0, 1, 2, 3, 4 lit bars in turn at 150 ms steps, from all grey; stops once off screen.
    void pingLoadingIconSteps() {
        auto* icon = new PingLoadingIcon;
        Window w(icon);
        // The hint is 17 by 17, but the icon is resized to 48 so that bars can be sampled at twice
        // the 24-unit drawing: x 2.7 and y 17 become pixel (5, 34).
        QCOMPARE(icon->sizeHint(), QSize(17, 17));
        QCOMPARE(icon->step(), 0);
        icon->resize(48, 48);
        const QImage first = icon->grab().toImage();
        // The first bar's middle (x 2.7, y 17 of 24) is grey at step 0.
        QCOMPARE(first.pixelColor(5, 34), colors::pingOff);
        // The animation is waited for rather than assumed to be running as soon as the window
        // shows.
        QTRY_VERIFY(icon->isRunning());
        QList<int> seen;
        QElapsedTimer clock;
        clock.start();
        int last = icon->step();
        // Polls every 10 ms for up to 5 s and records each new step; six changes at 150 ms take
        // about 900 ms.
        while (seen.size() < 6 && clock.elapsed() < 5000) {
            QTest::qWait(10);
            if (icon->step() != last)
                seen << (last = icon->step());
        }
        QCOMPARE(seen.size(), 6);
        // Each step must follow the one before modulo 5, so a run such as 3, 4, 0, 1, 2, 3 passes
        // and a skipped step fails.
        for (int i = 1; i < seen.size(); ++i)
            QCOMPARE(seen[i], (seen[i - 1] + 1) % 5);
        while (icon->step() != 1)
            QTest::qWait(5);
        // At step 1 only the first bar is lit: navy at x 5, while the last bar at x 43 is still
        // grey.
        const QImage lit = icon->grab().toImage();
        QCOMPARE(lit.pixelColor(5, 34), colors::navy);
        QCOMPARE(lit.pixelColor(43, 34), colors::pingOff);
        // Hiding the icon must stop its animation.
        icon->hide();
        QTRY_VERIFY(!icon->isRunning());
    }

    // Hiding and showing the wrapper must keep the same page object, its typed text and its
    // parent, so the page is not rebuilt.
    void keepAliveWrapperKeepsItsPage() {
        QWidget window;
        auto* page = new QLineEdit;
        auto* wrapper = new KeepAliveWrapper(page, &window);
        page->setText("typed");
        wrapper->hide();
        wrapper->show();
        QCOMPARE(wrapper->page(), page);
        QCOMPARE(page->text(), QStringLiteral("typed"));
        QCOMPARE(page->parentWidget(), wrapper);
    }

    void pressAndReleaseCallsOnce() {
        int calls = 0;
        // The first argument is false, so the button starts not busy; with true, as in
        // busyButtonIgnoresPressesAndKeys, it ignores input until setLoading(false). The callback
        // runs on release, not on press.
        auto* button = new MyButton(false, "Ok", colors::face, nullptr, [&] { ++calls; });
        Window w(button);
        const QPoint centre = button->rect().center();
        send(button, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        QVERIFY(button->isPressed());
        QCOMPARE(calls, 0);
        send(button, QEvent::MouseButtonRelease, centre, Qt::NoButton);
        QVERIFY(!button->isPressed());
        QCOMPARE(calls, 1);
    }

    void pressThatTurnsIntoADragCallsNothing() {
        int calls = 0;
        auto* button = new MyButtonE("assets/copy.webp", [&] { ++calls; });
        Window w(button);
        const QPoint start = button->rect().center();
        send(button, QEvent::MouseButtonPress, start, Qt::LeftButton);
        // Moves 40 pixels past the drag distance sideways and 60 down, so the press turns into a
        // drag.
        const QPoint far = start + QPoint(QApplication::startDragDistance() + 40, 60);
        send(button, QEvent::MouseMove, far, Qt::LeftButton);
        QVERIFY(button->isPressed()); // sunken until the drag ends
        send(button, QEvent::MouseButtonRelease, far, Qt::NoButton);
        QVERIFY(!button->isPressed());
        QCOMPARE(calls, 0);
        // A small wobble is still a press.
        send(button, QEvent::MouseButtonPress, start, Qt::LeftButton);
        // A one-pixel move stays under the drag distance, so the release still counts as a click.
        send(button, QEvent::MouseMove, start + QPoint(1, 1), Qt::LeftButton);
        send(button, QEvent::MouseButtonRelease, start + QPoint(1, 1), Qt::NoButton);
        QCOMPARE(calls, 1);
    }

    void keyboardActivation_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    // Enter, Return or Space on a focused image button calls it and drops the focus.
    void keyboardActivation() {
        QFETCH(int, key);
        int calls = 0;
        // MyButtonB gives up the focus after firing from the keyboard, unlike the label and tab
        // buttons above, which keep it.
        auto* button = new MyButtonB("qr", [&] { ++calls; });
        Window w(button);
        button->setFocus();
        QVERIFY(button->hasFocus());
        QTest::keyClick(button, Qt::Key(key));
        QCOMPARE(calls, 1);
        QVERIFY(!button->hasFocus());
        // Other keys do nothing.
        button->setFocus();
        // Key A is ignored: no call, and the focus stays.
        QTest::keyClick(button, Qt::Key_A);
        QCOMPARE(calls, 1);
        QVERIFY(button->hasFocus());
    }

    void busyButtonIgnoresPressesAndKeys() {
        int calls = 0;
        // Busy from the start, so the press does not even sink the button.
        auto* button = new MyButton(true, "Connect", colors::face, nullptr, [&] { ++calls; });
        Window w(button);
        const QPoint centre = button->rect().center();
        send(button, QEvent::MouseButtonPress, centre, Qt::LeftButton);
        QVERIFY(!button->isPressed());
        send(button, QEvent::MouseButtonRelease, centre, Qt::NoButton);
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(calls, 0);
        // No longer busy: the same button works.
        button->setLoading(false);
        // The focus set before setLoading(false) is still there, so Return now reaches the
        // callback.
        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(calls, 1);
    }

    void spinnerButtonStillReacts() {
        int calls = 0;
        // The third argument true makes the button show a spinner, yet clicks still reach the
        // callback, unlike on a busy MyButton.
        auto* button = new MyButtonC(
            QString(), [&] { ++calls; }, true);
        Window w(button);
        QVERIFY(button->showsSpinner());
        send(button, QEvent::MouseButtonPress, button->rect().center(), Qt::LeftButton);
        send(button, QEvent::MouseButtonRelease, button->rect().center(), Qt::NoButton);
        QCOMPARE(calls, 1);
    }

    // Moving over a button takes the focus, from a text field too; leaving gives it up.
    void focusFollowsTheMouse() {
        QWidget window;
        window.resize(393, 752);
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit;
        auto* button = new MyButton(false, "Ok", colors::face, nullptr, [] {});
        layout->addWidget(field);
        layout->addWidget(button);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The text field holds the focus first, to show that hovering takes it from another
        // widget.
        field->setFocus();
        QVERIFY(field->hasFocus());
        hover(button);
        QVERIFY(button->hasFocus());
        QVERIFY(!field->hasFocus());
        unhover(button);
        QVERIFY(!button->hasFocus());
        // Hovering also goes with a pointing-hand cursor on the button.
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
    }

    // A window that becomes active does not hand its first button the focus.
    void noFocusWithoutTheMouse() {
        auto* button = new MyButton(false, "Ok", colors::face, nullptr, [] {});
        Window w(button);
        // Neither the button nor any other widget of the window may hold the focus after the
        // window becomes active.
        QTRY_VERIFY(!button->hasFocus());
        QVERIFY(!w.window.focusWidget() || !w.window.focusWidget()->hasFocus());
    }

    // Sizes follow U = (width + height) / 2 with the portrait or landscape factor.
    void sizesInTheUnit_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<int>("buttonHeight");
        QTest::addColumn<int>("sideB");
        QTest::addColumn<QSize>("sizeC");
        QTest::addColumn<int>("sideE");
        // U = 572.5 both ways.
        QTest::newRow("portrait") << QSize(393, 752) << 43 << 43 << QSize(43, 37) << 37;
        // The same U in landscape gives smaller sizes, because the landscape factor is the smaller
        // one.
        QTest::newRow("landscape") << QSize(752, 393) << 34 << 34 << QSize(31, 26) << 26;
    }

    void sizesInTheUnit() {
        QFETCH(QSize, window);
        QFETCH(int, buttonHeight);
        QFETCH(int, sideB);
        QFETCH(QSize, sizeC);
        QFETCH(int, sideE);
        QWidget top;
        top.resize(window);
        // The widgets are never shown; only their size hints are read, computed from the top
        // widget's size.
        auto* button = new MyButton(false, "Ok", colors::face, nullptr, {}, &top);
        auto* b = new MyButtonB("qr", {}, std::nullopt, &top);
        // b2 gets its own unit length, 0.1 in portrait and 0.05 in landscape, as the check below
        // reads it.
        auto* b2 = new MyButtonB("qr", {}, UnitLength(0.1, 0.05), &top);
        auto* c = new MyButtonC("", {}, false, &top);
        auto* e = new MyButtonE("", {}, &top);
        QCOMPARE(button->sizeHint().height(), buttonHeight);
        QCOMPARE(b->sizeHint(), QSize(sideB, sideB));
        // Portrait: 572.5 × 0.1 = 57.25 rounds to 57; landscape: 572.5 × 0.05 = 28.625 rounds to
        // 29.
        QCOMPARE(b2->sizeHint().width(),
                 qRound(572.5 * (window.width() > window.height() ? 0.05 : 0.1)));
        QCOMPARE(c->sizeHint(), sizeC);
        QCOMPARE(e->sizeHint(), QSize(sideE, sideE));
    }

    // Drawn: raised (light top left, black bottom right), sunken while pressed, focus dots.
    void drawnStates() {
        auto* button = new MyButton(false, "Ok", colors::face, nullptr, [] {});
        Window w(button);
        // A 200-pixel width leaves room to sample the face colour a third of the way in, away from
        // the bevel.
        button->resize(200, button->sizeHint().height());
        const int W = button->width(), H = button->height();
        QImage raised = button->grab().toImage();
        QCOMPARE(raised.pixelColor(W / 2, 0), colors::white);
        QCOMPARE(raised.pixelColor(W / 2, H - 1), colors::black);
        QCOMPARE(raised.pixelColor(W - 1, H / 2), colors::black);
        QCOMPARE(raised.pixelColor(W / 3, H / 3), colors::face);
        // While pressed the bevel flips: black on top, white at the bottom.
        send(button, QEvent::MouseButtonPress, button->rect().center(), Qt::LeftButton);
        QImage sunken = button->grab().toImage();
        QCOMPARE(sunken.pixelColor(W / 2, 0), colors::black);
        QCOMPARE(sunken.pixelColor(W / 2, H - 1), colors::white);
        send(button, QEvent::MouseButtonRelease, button->rect().center(), Qt::NoButton);
        // Focus: dots on the row at 0.02 U / 2 from the top.
        button->setFocus();
        QImage focused = button->grab().toImage();
        // The same dot row as the tab buttons, 5 pixels down; more than a fifth of the width must
        // be black.
        const int d = int(572.5 * 0.02 / 2);
        int dots = 0;
        for (int x = 0; x < W; ++x)
            dots += focused.pixelColor(x, d) == colors::black;
        QVERIFY2(dots > W / 5, qPrintable(QString::number(dots)));
    }

    // With ORVIK_KEEP_TEST_DIRS set, saves every control in each state to
    // controls-<portrait|landscape>.png in the working folder, to look at.
    void gallery_data() {
        QTest::addColumn<QSize>("window");
        QTest::newRow("portrait") << QSize(393, 752);
        QTest::newRow("landscape") << QSize(752, 393);
    }

    void gallery() {
        QFETCH(QSize, window);
        // Ordinary runs skip this test, so they write no files.
        if (qEnvironmentVariableIsEmpty("ORVIK_KEEP_TEST_DIRS"))
            QSKIP("ORVIK_KEEP_TEST_DIRS is not set");
        // The fonts are registered so that the saved picture shows the text in the client's
        // families.
        assets::registerFonts();
        QWidget top;
        top.resize(window);
        top.setAutoFillBackground(true);
        QPalette palette = top.palette();
        // A teal background sets the controls apart from their grey face and white highlights.
        palette.setColor(QPalette::Window, QColor(0x00, 0x80, 0x80));
        top.setPalette(palette);
        auto* layout = new QVBoxLayout(&top);
        auto* plain = new MyButton(false, "Connect", colors::face, nullptr, [] {});
        auto* pressed = new MyButton(false, "Pressed", colors::face, nullptr, [] {});
        auto* focused = new MyButton(false, "Focused", colors::face, nullptr, [] {});
        auto* busy = new MyButton(true, "Busy", colors::face, nullptr, [] {});
        auto* withIcon = new MyButton(false, "Add key", colors::face,
                                      new MyButtonE("assets/add.webp", [] {}), [] {});
        auto* row = new QHBoxLayout;
        auto* qr = new MyButtonB("qr", [] {});
        auto* sort = new MyButtonB("assets/sort.webp", [] {});
        auto* c = new MyButtonC(
            "assets/copy.webp", [] {}, true);
        auto* spinner = new MyButtonC(
            "", [] {}, true);
        auto* e = new MyButtonE("assets/paste.webp", [] {});
        // The casts give the initializer list one element type, since the five controls have
        // different classes.
        for (QWidget* w :
             {static_cast<QWidget*>(qr), static_cast<QWidget*>(sort), static_cast<QWidget*>(c),
              static_cast<QWidget*>(spinner), static_cast<QWidget*>(e)})
            row->addWidget(w);
        for (QWidget* w : {plain, pressed, focused, busy, withIcon})
            layout->addWidget(w);
        layout->addLayout(row);
        auto* second = new QHBoxLayout;
        auto* label = new MyLabel("assets/TG.webp", "Telegram", [] {});
        second->addWidget(label);
        second->addWidget(new PingLoadingIcon);
        layout->addLayout(second);
        auto* tabs = new QHBoxLayout;
        auto* tab = new MyTabBarButton(
            1, [] {}, new QLabel("About"));
        tabs->addWidget(new MyTabBarButton(
            0, [] {}, new QLabel("VPN")));
        tabs->addWidget(tab);
        layout->addLayout(tabs);
        layout->addStretch();
        top.show();
        QApplication::setActiveWindow(&top);
        QVERIFY(QTest::qWaitForWindowActive(&top));
        // The pressed, focused and hovered states are set by the events and calls just before the
        // final grab; the pressed button is never released.
        send(pressed, QEvent::MouseButtonPress, pressed->rect().center(), Qt::LeftButton);
        focused->setFocus();
        top.grab();
        QTest::qWait(400); // a few steps of the ping icon
        hover(label);
        // The file name takes the data tag, giving controls-portrait.png and
        // controls-landscape.png; the test fails if saving fails.
        QVERIFY(top.grab().save(QStringLiteral("controls-%1.png").arg(QTest::currentDataTag())));
    }
};

QTEST_MAIN(TestControls)
#include "test_controls.moc"
