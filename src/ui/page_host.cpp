/*
 * Keeps a main page beneath a stack of pushed pages, all sized to the host, and shows only the top
 * one. push slides a new page in from the right, pop removes a page and deletes it later, and
 * showOnlyTop restores visibility after every change. Entries in pages_ can become null when a
 * page is deleted elsewhere, so pages() and showOnlyTop skip or drop them.
 */
#include "ui/page_host.h"

#include <QKeyEvent>
#include <QPropertyAnimation>
#include <cstring>

namespace orvik {

PageHost::PageHost(QWidget* parent) : QWidget(parent) {}

PageHost* PageHost::of(const QWidget* w) {
    // An ancestor host comes first. Failing that, any host in the widget's window is used, so a
    // widget outside the host's tree still finds it.
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (auto* host = qobject_cast<PageHost*>(const_cast<QWidget*>(p)))
            return host;
    return w && w->window() ? w->window()->findChild<PageHost*>() : nullptr;
}

void PageHost::setMainPage(QWidget* page) {
    if (mainPage_ == page)
        return;
    // The previous main page is deleted, not kept.
    delete mainPage_;
    mainPage_ = page;
    if (page) {
        page->setParent(this);
        page->setGeometry(rect());
        // lower keeps the main page beneath any pushed pages.
        page->lower();
    }
    showOnlyTop();
}

QList<QWidget*> PageHost::pages() const {
    QList<QWidget*> list;
    for (const auto& page : pages_)
        if (page)
            list << page;
    return list;
}

QWidget* PageHost::topPage() const {
    const auto list = pages();
    return list.isEmpty() ? mainPage_.data() : list.last();
}

void PageHost::push(QWidget* page, bool animated) {
    if (!page)
        return;
    if (animation_)
        animation_->stop(); // the previous slide ends at once
    page->setParent(this);
    page->setGeometry(rect());
    pages_ << page;
    page->show();
    page->raise();
    // Focus left on a now-covered page is cleared, so keys do not reach a hidden widget.
    if (QWidget* focused = window()->focusWidget(); focused && !page->isAncestorOf(focused))
        focused->clearFocus();
    // A hidden or zero-width host has nothing to slide, so the page is shown at once.
    if (animated && isVisible() && width() > 0) {
        auto* slide = new QPropertyAnimation(page, "pos", page);
        slide->setDuration(200);
        slide->setStartValue(QPoint(width(), 0));
        slide->setEndValue(QPoint(0, 0));
        page->move(width(), 0);
        slide->setEasingCurve(QEasingCurve::OutCubic);
        // When the slide ends, the pages beneath are hidden; until then they stay visible behind
        // the moving page.
        connect(slide, &QPropertyAnimation::finished, this, &PageHost::showOnlyTop);
        animation_ = slide;
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        showOnlyTop();
    }
    emit pagesChanged();
}

void PageHost::pop(QWidget* page) {
    const auto at = std::find(pages_.begin(), pages_.end(), page);
    if (!page || at == pages_.end())
        return;
    pages_.erase(at);
    // A slide parented to the popped page is stopped before that page goes.
    if (animation_ && animation_->parent() == page)
        animation_->stop();
    showOnlyTop();
    page->hide();
    // deleteLater lets pop be called from the page's own slots.
    page->deleteLater();
    emit pagesChanged();
}

bool PageHost::closeTopPage() {
    const QList<QWidget*> list = pages();
    if (list.isEmpty())
        return false;
    QWidget* top = list.last();
    const QMetaObject* meta = top->metaObject();
    // A page that has closePage() or closeScreen() is asked to close itself and is not popped
    // here. Any other page is popped directly. The result is false only when nothing is pushed.
    for (const char* close : {"closePage()", "closeScreen()"})
        if (meta->indexOfMethod(close) >= 0) {
            // Drops the trailing "()", so "closePage()" becomes "closePage", the form invokeMethod
            // takes.
            const QByteArray name(close, qsizetype(std::strlen(close)) - 2);
            QMetaObject::invokeMethod(top, name.constData());
            return true;
        }
    pop(top);
    return true;
}

void PageHost::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat() && closeTopPage()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PageHost::showOnlyTop() {
    // Drops entries for pages deleted elsewhere.
    pages_.removeAll(nullptr);
    QWidget* top = topPage();
    if (mainPage_)
        mainPage_->setVisible(mainPage_ == top);
    for (const auto& page : pages_) {
        if (page == top) {
            // move(0, 0) puts back a page whose slide stopped partway.
            page->move(0, 0);
            page->show();
            page->raise();
        } else {
            page->hide();
        }
    }
}

void PageHost::resizeEvent(QResizeEvent* event) {
    if (mainPage_)
        mainPage_->setGeometry(rect());
    // Pushed pages are only resized, which leaves their position to any running slide.
    for (const auto& page : pages_)
        if (page)
            page->resize(size());
    QWidget::resizeEvent(event);
}

} // namespace orvik
