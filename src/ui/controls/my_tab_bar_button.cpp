/*
 * Implements a tab selector. A content widget, owned by the button and transparent to the mouse,
 * is centred on it, and the button counts as selected when the application state's tabIndex equals
 * its index. Once a state is known, the button repaints on each AppState::changed; the state is
 * either set explicitly or found with appStateOf the first time the button is shown. The
 * accessible description is a page tab named by the joined label texts, with isSelected as its
 * checked state.
 */
#include "ui/controls/my_tab_bar_button.h"

#include "ui/accessibility.h"
#include "ui/controls/app_state_of.h"
#include "ui/controls/colors.h"
#include "ui/controls/painters.h"

#include <QLabel>
#include <QPainter>

namespace orvik {

MyTabBarButton::MyTabBarButton(int index, std::function<void()> onPressed, QWidget* content,
                               QWidget* parent)
    : BevelControl(std::move(onPressed), parent), index_(index) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setContent(content);
    ControlDescription description;
    description.role = QAccessible::PageTab;
    description.name = [this] { return accessibleText(); };
    description.press = [this] { press(); };
    description.checked = [this] { return isSelected(); };
    describeControl(this, std::move(description));
}

QString MyTabBarButton::accessibleText() const {
    // The tab's caption: the texts of its content.
    QStringList texts;
    if (content_)
        for (const QLabel* label : content_->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << label->text();
    return texts.join(QLatin1Char(' '));
}

void MyTabBarButton::setContent(QWidget* content) {
    if (content_ == content)
        return;
    // The button owns the previous content and deletes it; because content_ is a QPointer, it is
    // null if the content was destroyed elsewhere.
    delete content_;
    content_ = content;
    if (content_) {
        content_->setParent(this);
        content_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A widget given a new parent stays hidden until it is shown again.
        content_->show();
    }
    placeContent();
    updateGeometry();
}

void MyTabBarButton::setAppState(AppState* appState) {
    if (appState_ == appState)
        return;
    if (appState_)
        disconnect(appState_, nullptr, this, nullptr);
    appState_ = appState;
    if (appState_)
        connect(appState_, &AppState::changed, this, qOverload<>(&QWidget::update));
    update();
}

bool MyTabBarButton::isSelected() const {
    // Never selected until a state is known.
    return appState_ && appState_->tabIndex == index_;
}

void MyTabBarButton::showEvent(QShowEvent* event) {
    // The lookup waits for the first show; a state set earlier is kept.
    if (!appState_)
        setAppState(appStateOf(this));
    BevelControl::showEvent(event);
}

QSize MyTabBarButton::sizeHint() const {
    const SizeUnit u = unit();
    const QWidget* w = window();
    // Half of the window's width after taking 0.06 U off; for example, a 400-pixel window with
    // 0.06 U = 24 gives 188. The result depends on the window's width at the time of the call.
    const int width = qRound((w->width() - u(0.06)) / 2);
    // As high as the row it holds, whose gap between picture and text is 0.075 / 0.056 U high
    // and stands higher than the picture and the text.
    return {width, qRound(u(0.075, 0.056))};
}

void MyTabBarButton::resizeEvent(QResizeEvent* event) {
    placeContent();
    BevelControl::resizeEvent(event);
}

void MyTabBarButton::placeContent() {
    if (!content_)
        return;
    const QSize hint = content_->sizeHint().boundedTo(size());
    content_->setGeometry(
        QRect(QPoint((width() - hint.width()) / 2, (height() - hint.height()) / 2), hint));
}

void MyTabBarButton::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    const QSizeF area = size();
    const qreal stroke = u(0.003);
    // A selected tab shows the checkerboard in a sunken bevel and returns before the face fill and
    // the focus rectangle.
    if (isSelected()) {
        paintChessBoard(painter, area);
        paintBorderPressed(painter, area, stroke);
        return;
    }
    painter.fillRect(rect(), colors::face);
    if (isPressed())
        paintBorderPressed(painter, area, stroke);
    else
        paintBorder(painter, area, stroke);
    if (hasFocus())
        paintDottedBorder(painter, area, u(0.02));
}

} // namespace orvik
