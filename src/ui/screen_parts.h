// Small drawing parts of the key screens whose lengths follow the size unit: a line of text
// (cut with an ellipsis, or wrapped), a picture of a given height, a busy spinner, a row of the
// dialogs' lists and the frame around a text field.
#pragma once

#include "ui/controls/size_unit.h"
#include "ui/controls/unit_widget.h"

#include <QColor>
#include <QElapsedTimer>
#include <QTimer>

class QLineEdit;

namespace orvik {

// A font of family at a pixel size (at least 1) and weight.
QFont screenFont(const QString& family, double pixelSize, int weight = 400);

class TextLine : public UnitWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    TextLine(const QString& text, const QString& family, UnitLength size, const QColor& color,
             Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter, bool wrap = false,
             QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void setColor(const QColor& color);
    void setWeight(int weight);
    QFont currentFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wrap_; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QString family_;
    UnitLength size_;
    QColor color_;
    Qt::Alignment alignment_;
    bool wrap_;
    int weight_ = 400;
};

// A picture from the assets scaled into its area; a red box when it cannot be loaded and
// redWhenMissing is set.
class PictureBox : public UnitWidget {
    Q_OBJECT
public:
    explicit PictureBox(const QString& imagePath, bool redWhenMissing = false,
                        QWidget* parent = nullptr);
    QString imagePath() const { return imagePath_; }
    void setImagePath(const QString& imagePath);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString imagePath_;
    bool redWhenMissing_;
};

// A circular busy spinner filling the middle of its area.
class SpinnerBox : public UnitWidget {
    Q_OBJECT
public:
    // side: the spinner's diameter.
    explicit SpinnerBox(UnitLength side, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    UnitLength side_;
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace orvik

namespace orvik {

// The window of the location and traffic-masking dialogs inside their overlay's card: margins
// 0.025 U left and right and 0.05 / 0.02 U above and below the client window; 0.75 U wide in
// landscape. In card's coordinates.
QRectF listDialogWindowRect(const QWidget* card);
// Face, raised bevel and the navy title bar with a centred picture and title.
void paintListDialogFrame(QPainter& painter, const QRectF& window, const SizeUnit& u,
                          const QString& picture, const QString& title);
// Height of that title bar and the inner margin of the window.
inline double listDialogBarHeight(const SizeUnit& u) {
    return u(0.075, 0.056);
}
inline double listDialogInset(const SizeUnit& u) {
    return u(0.006);
}

// A row of the dialogs' lists: a radio picture and whatever the subclass paints after it.
// Focus follows the mouse; a click or Enter/Space runs onPressed.
class RadioRow : public UnitWidget {
    Q_OBJECT
public:
    RadioRow(std::function<void()> onPressed, QWidget* parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return active_; }
    // The row's height: the content's height plus the margins.
    int rowHeight() const;
    QSize sizeHint() const override;
    void activate();
    // What the row says, for a screen reader.
    virtual QString rowText() const { return QString(); }

protected:
    // Paints the content after the radio picture, inside rect.
    virtual void paintContent(QPainter& painter, const QRectF& rect) = 0;
    virtual double contentHeight() const;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> onPressed_;
    bool active_ = false;
};

// A bevelled white frame around a text field, a keyboard stop of its own: Enter on the frame
// moves the focus into the field after 100 ms; Enter in the field moves it back at once. The
// field lies between the leading room (see leadingWidth) and the trailing widget, if any.
class FieldFrame : public UnitWidget {
    Q_OBJECT
public:
    FieldFrame(QLineEdit* field, QWidget* parent = nullptr);
    // Room at the right end inside the frame (the key icon).
    void setTrailing(QWidget* trailing);
    void applyFont(const QFont& font);

protected:
    // Room before the field, after the frame's inset, and what is drawn in it (nothing here).
    virtual double leadingWidth() const { return 0; }
    virtual void paintLeading(QPainter& painter, const QRectF& room);
    QLineEdit* field() const { return field_; }

    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* field_;
    QWidget* trailing_ = nullptr;
};

} // namespace orvik
