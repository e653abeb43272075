// The window's central widget: the main page, and a stack of full-window pages pushed over it
// (the key page, the settings screen, ...). Only the top page is shown and takes input.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>

class QPropertyAnimation;

namespace orvik {

class PageHost : public QWidget {
    Q_OBJECT
public:
    explicit PageHost(QWidget* parent = nullptr);

    // The page host of the window that holds w; nullptr when there is none.
    static PageHost* of(const QWidget* anyWidgetInWindow);

    // Takes the main page (the previous one is deleted).
    void setMainPage(QWidget* page);
    QWidget* mainPage() const { return mainPage_; }

    // Takes page and shows it over everything, sliding in from the right when animated.
    void push(QWidget* page, bool animated = true);
    // Closes page (deleted later) and shows the page under it. Unknown pages are ignored.
    void pop(QWidget* page);

    // The pushed pages, bottom first.
    QList<QWidget*> pages() const;
    // The page on top: the last pushed one, else the main page.
    QWidget* topPage() const;
    // Closes the top pushed page as its own close button does (its closePage() or
    // closeScreen() when it has one). False when only the main page is shown.
    bool closeTopPage();

signals:
    void pagesChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Escape closes the top pushed page.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showOnlyTop();

    QPointer<QWidget> mainPage_;
    QList<QPointer<QWidget>> pages_;
    QPointer<QPropertyAnimation> animation_;
};

} // namespace orvik
