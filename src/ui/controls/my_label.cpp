/*
 * Implements the icon-style link. The picture's height is fixed in the size unit and its width
 * follows assetAspectRatio, with the caption below it; sizeHint and paintEvent lay out the same
 * column of picture, 0.0075 U gap and caption. The constructor registers the label with
 * describeControl as an accessible link named by the caption, whose press calls invoke.
 */
#include "ui/controls/my_label.h"

#include "ui/accessibility.h"

#include "ui/controls/colors.h"
#include "ui/controls/control_images.h"
#include "ui/controls/painters.h"

#include <QMouseEvent>
#include <QPainter>

namespace orvik {

MyLabel::MyLabel(const QString& imagePath, const QString& caption, std::function<void()> onPressed,
                 QWidget* parent)
    : BevelControl(std::move(onPressed), parent), imagePath_(imagePath), caption_(caption) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ControlDescription description;
    description.role = QAccessible::Link;
    // The lambda captures this, so the name is read when queried and setCaption needs no new
    // registration.
    description.name = [this] { return caption_; };
    description.press = [this] { invoke(); };
    describeControl(this, std::move(description));
}

void MyLabel::setImagePath(const QString& imagePath) {
    imagePath_ = imagePath;
    updateGeometry();
    update();
}

void MyLabel::setCaption(const QString& caption) {
    caption_ = caption;
    updateGeometry();
    update();
}

QFont MyLabel::captionFont() const {
    QFont font(QStringLiteral("robotoMono"));
    font.setPixelSize(std::max(1, qRound(unit()(0.024, 0.016))));
    font.setWeight(QFont::Normal);
    return font;
}

QSizeF MyLabel::pictureSize() const {
    const qreal height = unit()(0.1, 0.066);
    // A picture that cannot be loaded has aspect ratio 1 and so takes a square.
    return {height * assetAspectRatio(imagePath_), height};
}

QSize MyLabel::sizeHint() const {
    const SizeUnit u = unit();
    const QSizeF picture = pictureSize();
    // Without a word-wrap flag the caption breaks only at its own line breaks, so the huge box
    // simply measures its natural width and height.
    const QRectF text =
        QFontMetricsF(captionFont())
            .boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignHCenter | Qt::AlignTop, caption_);
    // The wider of picture and caption, plus 0.01 U on each side; for example, picture 100,
    // caption 140 and 0.01 U = 4 give 148.
    const qreal width = std::max(picture.width(), text.width()) + 2 * u(0.01);
    const qreal height = picture.height() + u(0.0075) + text.height() + 2 * u(0.01);
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void MyLabel::paintEvent(QPaintEvent*) {
    const SizeUnit u = unit();
    QPainter painter(this);
    const QSizeF picture = pictureSize();
    const QRectF text =
        QFontMetricsF(captionFont())
            .boundingRect(QRectF(0, 0, width(), 1e6), Qt::AlignHCenter | Qt::AlignTop, caption_);
    const qreal columnHeight = picture.height() + u(0.0075) + text.height();
    // The column is centred vertically in whatever height the label gets.
    qreal y = (height() - columnHeight) / 2;
    const QRectF pictureRect(QPointF((width() - picture.width()) / 2, y), picture);
    drawAsset(painter, pictureRect, imagePath_);
    const qreal anchorWidth = u(0.03, 0.02);
    // The arrow's width is fixed and its height follows its own aspect ratio.
    const qreal anchorHeight = anchorWidth / assetAspectRatio(QStringLiteral("assets/anchor.webp"));
    drawAsset(
        painter,
        QRectF(pictureRect.left(), pictureRect.bottom() - anchorHeight, anchorWidth, anchorHeight),
        QStringLiteral("assets/anchor.webp"));
    y += picture.height() + u(0.0075);
    painter.setFont(captionFont());
    painter.setPen(colors::white);
    painter.drawText(QRectF(0, y, width(), text.height()), Qt::AlignHCenter | Qt::AlignTop,
                     caption_);
    if (hasFocus())
        paintDottedBorder(painter, size(), 0);
}

void MyLabel::mousePressEvent(QMouseEvent* event) {
    // Presses of other buttons are ignored, so the event goes on to the parent.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    invoke();
}

void MyLabel::mouseMoveEvent(QMouseEvent* event) {
    // Nothing is pressed down here to be dragged: moves belong to the parent.
    UnitWidget::mouseMoveEvent(event);
}

} // namespace orvik
