// The page host's stack of pages and the dialog overlay's barrier.
#include "ui/controls/colors.h"
#include "ui/controls/my_button.h"
#include "ui/dialogs/dialog_overlay.h"
#include "ui/page_host.h"
#include "ui_steps.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

using namespace orvik;

// Each private slot runs as one test with its own top-level window; each slot named with _data
// supplies the rows of the slot of the same name.
class TestPageHost : public QObject {
    Q_OBJECT
private slots:
    void pushAndPop() {
        QWidget window;
        window.resize(393, 752);
        // The host is a child of the window, so it and every page it holds go away with the window
        // at the end of the slot.
        auto* host = new PageHost(&window);
        host->setGeometry(window.rect());
        auto* main = new QWidget;
        host->setMainPage(main);
        window.show();
        auto* first = new QWidget;
        auto* second = new QWidget;
        host->push(first, false);
        host->push(second, true);
        QCOMPARE(host->topPage(), second);
        // PageHost::of finds the host from a page it holds and from the window it sits in.
        QCOMPARE(PageHost::of(second), host);
        QCOMPARE(PageHost::of(&window), host);
        QTRY_COMPARE(second->pos(), QPoint(0, 0)); // the slide ends in place
        QCOMPARE(second->size(), QSize(393, 752));
        QTRY_VERIFY(!first->isVisible()); // covered pages are hidden once the slide ends
        QVERIFY(!main->isVisible());
        // The QPointer clears once the popped page is destroyed; that happens after pop returns,
        // so the check waits for it.
        QPointer<QWidget> gone(second);
        host->pop(second);
        QCOMPARE(host->topPage(), first);
        QVERIFY(first->isVisible());
        QTRY_VERIFY(!gone);
        host->pop(first);
        QCOMPARE(host->topPage(), main);
        QVERIFY(main->isVisible());
        // The main page follows the host's size, here with width and height swapped.
        host->resize(752, 393);
        QCOMPARE(main->size(), QSize(752, 393));
    }

    void barrierTap_data() {
        QTest::addColumn<bool>("closedByTap");
        QTest::newRow("closed by a tap") << true;
        QTest::newRow("not closed by a tap") << false;
    }

    void barrierTap() {
        QFETCH(bool, closedByTap);
        QWidget window;
        window.resize(393, 752);
        auto* below = new QLineEdit(&window);
        window.show();
        // The window must be active for the focus and key clicks below to reach it.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* card = dialogFrame(QStringLiteral("Error"));
        card->addBody(QStringLiteral("Something failed."));
        MyButton* ok = card->addButton(QStringLiteral("Ok"), [] {});
        MyButton* cancel = card->addButton(QStringLiteral("Cancel"), [] {});
        // The last argument decides whether a tap on the barrier outside the card closes it.
        DialogOverlay* overlay = DialogOverlay::open(&window, card, 0.8, closedByTap);
        // Tab stays among the dialog's buttons.
        ok->setFocus();
        QTest::keyClick(ok, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), cancel);
        QTest::keyClick(cancel, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ok);
        QVERIFY(!below->hasFocus());
        ok->clearFocus();
        QSignalSpy closed(overlay, &DialogOverlay::closed);
        QCOMPARE(overlay->geometry(), window.rect());
        // Centred between the insets, as wide as the room allows, as tall as its content.
        const QRect at = overlay->cardGeometry();
        // Worked: qRound(572.5 * 0.023) = qRound(13.17) = 13, and qRound(393 - 24.62) = 368.
        QCOMPARE(at.left(), qRound(572.5 * 0.023));
        QCOMPARE(at.width(), qRound(393 - 572.5 * 0.043));
        QVERIFY(at.height() > 100 && at.height() < 400);
        // A tap on the card itself never closes.
        test::clickAt(overlay, at.center());
        test::clickAt(card, QPoint(5, at.height() / 2));
        QCOMPARE(closed.size(), 0);
        // (5, 5) lies on the barrier, left of the card that starts at x = 13.
        test::clickAt(overlay, QPoint(5, 5));
        QCOMPARE(closed.size(), closedByTap ? 1 : 0);
        // openOverlays lists the overlays still open on the window, so a closed one drops out.
        QCOMPARE(DialogOverlay::openOverlays(&window).size(), closedByTap ? 0 : 1);
        // The barrier darkens the window.
        if (!closedByTap) {
            const QImage image = window.grab().toImage();
            const int under = window.palette().window().color().red();
            // Pixel (3, 740) lies on the barrier outside the card; its red must be 0.2 of the
            // window's own, within 1.
            QVERIFY(std::abs(image.pixelColor(3, 740).red() - under * 0.2) <= 1);
            overlay->close();
            // Closing by code emits closed exactly once as well.
            QCOMPARE(closed.size(), 1);
        }
    }
};

QTEST_MAIN(TestPageHost)
#include "test_page_host.moc"
