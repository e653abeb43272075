/*
 * Draws the small parts of the key screens, taking every length from unit() at the moment of
 * measuring or painting so that sizes follow the current size unit. screenFont is the shared font
 * builder, used by TextLine for both measuring and painting and by the list dialogs' title bar.
 * listDialogWindowRect and paintListDialogFrame share listDialogInset and listDialogBarHeight.
 * RadioRow and FieldFrame are bases: subclasses supply paintContent and contentHeight, or
 * leadingWidth and paintLeading. Both register screen-reader descriptions through describeControl,
 * with lambdas that read their live state.
 */
#include "ui/screen_parts.h"

#include "ui/accessibility.h"

#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTextOption>
#include <cmath>

namespace orvik {

// The size is rounded to whole pixels and held at 1 or more, so 13.5 gives 14, and 0.4, which
// rounds to 0, gives 1.
QFont screenFont(const QString& family, double pixelSize, int weight) {
    QFont font(family);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

TextLine::TextLine(const QString& text, const QString& family, UnitLength size, const QColor& color,
                   Qt::Alignment alignment, bool wrap, QWidget* parent)
    : UnitWidget(parent), text_(text), family_(family), size_(size), color_(color),
      alignment_(alignment), wrap_(wrap) {
    // A wrapped line takes its height from its width through height-for-width; a single line gets
    // a fixed one-line height.
    setSizePolicy(QSizePolicy::Preferred,
                  wrap ? QSizePolicy::MinimumExpanding : QSizePolicy::Fixed);
    if (wrap) {
        QSizePolicy policy = sizePolicy();
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

void TextLine::setText(const QString& text) {
    // The same text returns early, sparing a relayout. Otherwise updateGeometry is called because
    // the size hint depends on the text.
    if (text == text_)
        return;
    text_ = text;
    updateGeometry();
    update();
}

void TextLine::setColor(const QColor& color) {
    // A colour change leaves the size as it is, so only a repaint is needed.
    color_ = color;
    update();
}

void TextLine::setWeight(int weight) {
    // A weight change alters the font metrics, so the size hint is renewed.
    weight_ = weight;
    updateGeometry();
    update();
}

QFont TextLine::currentFont() const {
    // The font is built on each call from the current unit, never cached.
    return screenFont(family_, unit()(size_), weight_);
}

QSize TextLine::sizeHint() const {
    const QFontMetricsF metrics(currentFont());
    // The width is the one-line advance, rounded up, plus 2 px.
    const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 2;
    // A wrapped line is measured at its present width, or at its one-line width before it has one.
    if (wrap_)
        return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
    return {width, static_cast<int>(std::ceil(metrics.height()))};
}

QSize TextLine::minimumSizeHint() const {
    const QFontMetricsF metrics(currentFont());
    // A zero minimum width lets layouts squeeze the line, which then elides in paintEvent; a
    // wrapped line has no minimum height either.
    return {0, wrap_ ? 0 : static_cast<int>(std::ceil(metrics.height()))};
}

int TextLine::heightForWidth(int width) const {
    const QFontMetricsF metrics(currentFont());
    // The width is held at 1 or more so a zero or negative width still measures, and the 100000 px
    // tall box means the height is never cut.
    const QRectF bounds =
        metrics.boundingRect(QRectF(0, 0, std::max(1, width), 100000),
                             static_cast<int>(alignment_) | Qt::TextWordWrap, text_);
    return static_cast<int>(std::ceil(bounds.height()));
}

void TextLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(currentFont());
    painter.setPen(color_);
    if (wrap_) {
        // Wrapped text is drawn whole inside the widget; a single line is cut with an ellipsis at
        // the widget's width.
        painter.drawText(rect(), static_cast<int>(alignment_) | Qt::TextWordWrap, text_);
        return;
    }
    const QString shown = painter.fontMetrics().elidedText(text_, Qt::ElideRight, width());
    painter.drawText(rect(), static_cast<int>(alignment_), shown);
}

PictureBox::PictureBox(const QString& imagePath, bool redWhenMissing, QWidget* parent)
    : UnitWidget(parent), imagePath_(imagePath), redWhenMissing_(redWhenMissing) {}

void PictureBox::setImagePath(const QString& imagePath) {
    if (imagePath == imagePath_)
        return;
    imagePath_ = imagePath;
    update();
}

void PictureBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The red box appears only when drawAsset reports that nothing was drawn and redWhenMissing_
    // is set; otherwise the area stays unpainted.
    if (!drawAsset(painter, QRectF(rect()), imagePath_) && redWhenMissing_)
        painter.fillRect(rect(), QColor(0xFF, 0x00, 0x00));
}

SpinnerBox::SpinnerBox(UnitLength side, QWidget* parent) : UnitWidget(parent), side_(side) {
    // The timer only asks for a repaint every 40 ms. The position comes from the elapsed clock, so
    // late ticks do not slow the spin.
    clock_.start();
    timer_.setInterval(40);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    timer_.start();
}

QSize SpinnerBox::sizeHint() const {
    const int side = static_cast<int>(std::ceil(unit()(side_)));
    return {side, side};
}

void SpinnerBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The diameter is side_, shrunk to fit the widget's smaller dimension, and the box is centred.
    const double side = std::min({unit()(side_), double(width()), double(height())});
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    // The phase repeats every second: 2350 ms gives 0.35.
    const double phase = std::fmod(clock_.elapsed() / 1000.0, 1.0);
    // The stroke is 0.005 U, but never under 1 px.
    paintSpinner(painter, box, std::max(1.0, unit()(0.005)), colors::blue, phase);
}

} // namespace orvik

#include <QKeyEvent>
#include <QMouseEvent>

namespace orvik {

QRectF listDialogWindowRect(const QWidget* card) {
    // The rect is built in window coordinates, then moved into the card's by subtracting the
    // card's offset in the window. A card at (0, 40) gets the rect shifted up by 40.
    const QWidget* window = card->window();
    const SizeUnit u = sizeUnitOf(card);
    const QRectF outer(u(0.025), u(0.05, 0.02), window->width() - 2 * u(0.025),
                       window->height() - 2 * u(0.05, 0.02));
    QRectF inner = outer;
    // Only in landscape is a window wider than 0.75 U narrowed to that width and centred within
    // the margins.
    if (u.landscape && inner.width() > u(0.75)) {
        inner.setWidth(u(0.75));
        inner.moveLeft(outer.left() + (outer.width() - inner.width()) / 2);
    }
    const QPoint origin = card->mapTo(window, QPoint(0, 0));
    return inner.translated(-origin);
}

void paintListDialogFrame(QPainter& painter, const QRectF& window, const SizeUnit& u,
                          const QString& picture, const QString& title) {
    // save and restore keep the translation, font and pen from leaking into the caller's painter.
    painter.save();
    painter.translate(window.topLeft());
    painter.fillRect(QRectF(QPointF(0, 0), window.size()), colors::face);
    paintBorder(painter, window.size(), u(0.003));
    const double inset = listDialogInset(u);
    const QRectF bar(inset, inset, window.width() - 2 * inset, listDialogBarHeight(u));
    painter.fillRect(bar, colors::navy);
    const QFont font = screenFont(QStringLiteral("orvik"), u(0.028, 0.022));
    painter.setFont(font);
    const double pictureHeight = u(0.045, 0.03);
    // The picture keeps its aspect ratio at a fixed height. The picture, a 0.01 U gap and the
    // title are centred as one group in the bar.
    const double pictureWidth = pictureHeight * assetAspectRatio(picture);
    const double textWidth = painter.fontMetrics().horizontalAdvance(title);
    const double total = pictureWidth + u(0.01) + textWidth;
    const double left = bar.left() + (bar.width() - total) / 2;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    drawAsset(
        painter,
        QRectF(left, bar.top() + (bar.height() - pictureHeight) / 2, pictureWidth, pictureHeight),
        picture);
    painter.setPen(Qt::white);
    // Two extra pixels of width keep the measured title from being clipped.
    painter.drawText(QRectF(left + pictureWidth + u(0.01), bar.top(), textWidth + 2, bar.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, title);
    painter.restore();
}

RadioRow::RadioRow(std::function<void()> onPressed, QWidget* parent)
    : UnitWidget(parent), onPressed_(std::move(onPressed)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The description reads the row's text and checked state at query time, and a screen-reader
    // press runs the same activate as a click.
    ControlDescription description;
    description.role = QAccessible::RadioButton;
    description.name = [this] { return rowText(); };
    description.press = [this] { activate(); };
    description.checked = [this] { return isActive(); };
    describeControl(this, std::move(description));
}

void RadioRow::setActive(bool active) {
    // An unchanged state skips the repaint.
    if (active == active_)
        return;
    active_ = active;
    update();
}

double RadioRow::contentHeight() const {
    return unit()(0.05, 0.035);
}

int RadioRow::rowHeight() const {
    const SizeUnit u = unit();
    // The height is the content height plus 0.01 U outside and 0.01 U inside the focus rect, above
    // and below, matching the rects that paintEvent builds.
    return static_cast<int>(std::ceil(contentHeight() + 2 * u(0.01) + 2 * u(0.01)));
}

QSize RadioRow::sizeHint() const {
    // 0.5 U is only a hint; the row expands horizontally.
    return {int(unit()(0.5)), rowHeight()};
}

void RadioRow::activate() {
    // An empty onPressed makes activation do nothing.
    if (onPressed_)
        onPressed_();
}

void RadioRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const SizeUnit u = unit();
    // The focus rect sits 0.01 U in from the left, top and bottom, and 0.015 U in from the right.
    const QRectF focusRect(u(0.01), u(0.01), width() - u(0.01) - u(0.015), height() - 2 * u(0.01));
    if (hasFocus()) {
        painter.save();
        painter.translate(focusRect.topLeft());
        // The dotted border is drawn without antialiasing, from the focus rect's corner after the
        // translate.
        painter.setRenderHint(QPainter::Antialiasing, false);
        paintDottedBorder(painter, focusRect.size(), 0);
        painter.restore();
    }
    const QRectF inner = focusRect.adjusted(u(0.01), u(0.01), -u(0.01), -u(0.01));
    const double radio = u(0.03, 0.02);
    const QString picture = active_ ? QStringLiteral("assets/radioButtonActive.png")
                                    : QStringLiteral("assets/radioButton.png");
    // The radio picture takes the inner rect's full height at the radio width, and the content
    // starts 0.025 U after it.
    drawAsset(painter, QRectF(inner.left(), inner.top(), radio, inner.height()), picture);
    paintContent(painter, inner.adjusted(radio + u(0.025), 0, 0, 0));
}

void RadioRow::enterEvent(QEnterEvent*) {
    // Focus follows the pointer: entering takes focus, and leaving drops it, even focus that came
    // from the keyboard.
    setFocus(Qt::MouseFocusReason);
}

void RadioRow::leaveEvent(QEvent*) {
    clearFocus();
}

void RadioRow::focusInEvent(QFocusEvent*) {
    // The dotted focus border depends on focus, so each change repaints.
    update();
}

void RadioRow::focusOutEvent(QFocusEvent*) {
    update();
}

void RadioRow::mouseReleaseEvent(QMouseEvent* event) {
    // Activation needs a left-button release inside the row; releasing after dragging out does
    // nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        activate();
}

void RadioRow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) {
        activate();
        return;
    }
    // Other keys go on to the base class.
    UnitWidget::keyPressEvent(event);
}

FieldFrame::FieldFrame(QLineEdit* field, QWidget* parent) : UnitWidget(parent), field_(field) {
    // The frame is a focus stop of its own, apart from the field it takes over as a child.
    setFocusPolicy(Qt::StrongFocus);
    field_->setParent(this);
    field_->setFrame(false);
    // Colours through the palette: a style sheet's text colour would turn the hint into a
    // half-transparent black whatever colour (grey, the red "*required") it is given.
    QPalette palette = field_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Qt::black);
    field_->setPalette(palette);
    // The filter sees the field's focus changes. The frame draws the focus border for the field
    // too, so it must repaint when they happen.
    field_->installEventFilter(this);
    // Enter in the field returns focus to the frame at once.
    connect(field_, &QLineEdit::returnPressed, this, [this] { setFocus(); });
    ControlDescription description;
    description.role = QAccessible::Grouping;
    // The frame is announced with the field's accessible name, and a screen-reader press puts
    // focus in the field.
    description.name = [this] { return field_->accessibleName(); };
    description.press = [this] { field_->setFocus(Qt::OtherFocusReason); };
    describeControl(this, std::move(description));
}

void FieldFrame::setTrailing(QWidget* trailing) {
    trailing_ = trailing;
    // The trailing widget is placed only in resizeEvent, so it gets its geometry at the frame's
    // next resize.
    trailing_->setParent(this);
}

void FieldFrame::applyFont(const QFont& font) {
    // Only the field gets the font; the frame paints no text of its own.
    field_->setFont(font);
}

void FieldFrame::paintLeading(QPainter&, const QRectF&) {}

void FieldFrame::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Select) {
        QLineEdit* target = field_;
        // The 100 ms move uses the field as the timer's context, so it is dropped if the field is
        // deleted first. The key is not passed on.
        QTimer::singleShot(100, target, [target] { target->setFocus(); });
        return;
    }
    UnitWidget::keyPressEvent(event);
}

void FieldFrame::focusInEvent(QFocusEvent* event) {
    UnitWidget::focusInEvent(event);
    update();
}

void FieldFrame::focusOutEvent(QFocusEvent* event) {
    UnitWidget::focusOutEvent(event);
    update();
}

bool FieldFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    // The field's events still go through; the filter only adds a repaint.
    return UnitWidget::eventFilter(watched, event);
}

void FieldFrame::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    const SizeUnit u = unit();
    // For example, width 300, inset 6, a trailing side of 20 and a gap of 4 put the trailing
    // widget at 274 to 294. With no leading room, the field runs from 6 to 270, 264 px wide.
    const double inset = u(0.015);
    double right = width() - inset;
    if (trailing_) {
        const double side = u(0.05, 0.035);
        trailing_->setGeometry(QRectF(right - side, (height() - side) / 2, side, side).toRect());
        right -= side + u(0.01);
    }
    const double left = inset + leadingWidth();
    // The field's width is held at 0 or more when the frame is too narrow.
    field_->setGeometry(QRectF(left, 0, std::max(0.0, right - left), height()).toRect());
}

void FieldFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const SizeUnit u = unit();
    painter.fillRect(rect(), Qt::white);
    paintBorderPressed(painter, size(), u(0.003));
    // The leading room begins at the 0.015 U inset, the same place where resizeEvent starts the
    // field before adding leadingWidth.
    paintLeading(painter, QRectF(u(0.015), 0, leadingWidth(), height()));
    // The dotted border shows while either the frame or its field has focus.
    if (hasFocus() || field_->hasFocus())
        paintDottedBorder(painter, size(), u(0.025));
}

} // namespace orvik
