// A dialog drawn inside the window: a darkened barrier over the whole window and a card
// centred on it. Overlays stack; the top one takes the input. A tap on the barrier closes the
// dialog when it is made so. While a dialog is open it holds the keyboard: the focus stays on
// the top overlay or a control of its card, Tab moves among the card's controls only, no key
// reaches the screens behind it, and Escape does what the dialog's "no" or close button does.
#pragma once

#include "ui/controls/unit_widget.h"

#include <QPointer>
#include <QWidget>
#include <functional>

namespace orvik {

class MyButton;

class DialogOverlay : public QWidget {
    Q_OBJECT
public:
    // Opens card (taken) over the window of anyWidgetInWindow. The barrier is black at
    // barrierOpacity (0..1).
    static DialogOverlay* open(const QWidget* anyWidgetInWindow, QWidget* card,
                               double barrierOpacity, bool closedByTap);
    // The open overlays of that window, bottom first.
    static QList<DialogOverlay*> openOverlays(const QWidget* anyWidgetInWindow);

    ~DialogOverlay() override;

    QWidget* card() const { return card_; }
    bool isClosedByTap() const { return closedByTap_; }
    double barrierOpacity() const { return opacity_; }
    // Where the card sits, in the overlay's (the window's) coordinates.
    QRect cardGeometry() const;

    // Closes the dialog: emits closed() once and deletes the overlay later.
    void close();
    // What Escape does: close() unless the dialog sets its own "no" or close action.
    void setEscapeAction(std::function<void()> action) { escapeAction_ = std::move(action); }
    // The top open overlay of that window, or nullptr.
    static DialogOverlay* topOverlay(const QWidget* anyWidgetInWindow);

signals:
    void closed();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // Tab and Backtab move among the dialog's own controls only.
    bool focusNextPrevChild(bool next) override;

private:
    DialogOverlay(QWidget* window, QWidget* card, double barrierOpacity, bool closedByTap);
    void relayout();
    // The focus moved from old to now: while this is the top dialog, it stays in it.
    void holdFocus(QWidget* old, QWidget* now);

    QPointer<QWidget> window_;
    std::function<void()> escapeAction_;
    QWidget* card_;
    double opacity_;
    bool closedByTap_;
    bool closed_ = false;
};

// The common frame of the message dialogs: face C3C3C3 in a raised bevel; a navy header bar
// with an optional picture and the title; then body texts and buttons in the order added,
// with the gaps between them. Lengths are in the size unit and follow the window.
class DialogCard : public UnitWidget {
    Q_OBJECT
public:
    explicit DialogCard(QWidget* parent = nullptr);

    // The header picture, sized by its width or by its height.
    void setPicture(const QString& imagePath, bool sizedByHeight, UnitLength size);
    void setTitle(const QString& title, UnitLength fontSize = {0.032, 0.024});
    // Adds a body text; returns its index for setBodyText.
    int addBody(const QString& text, UnitLength inset = 0.02, bool singleLine = false,
                UnitLength fontSize = {0.026, 0.018});
    void setBodyText(int index, const QString& text);
    // Adds a button (face C3C3C3) as wide as the card, or 0.4 U wide in landscape when narrow.
    MyButton* addButton(const QString& text, std::function<void()> onPressed,
                        bool narrowInLandscape = false);
    // The card's width in landscape, in U (0.75 unless set).
    void setLandscapeWidth(double factor) { landscapeWidth_ = factor; }
    double landscapeWidth() const { return landscapeWidth_; }

    QString title() const { return title_; }
    QStringList bodyTexts() const;
    QList<MyButton*> buttons() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sizeUnitChanged() override;

private:
    struct Item {
        QString text; // body
        UnitLength inset;
        bool singleLine = false;
        UnitLength fontSize;
        MyButton* button = nullptr;
        bool narrow = false;
    };
    struct Placed {
        QRectF rect;
        const Item* item;
    };
    QList<Placed> place(int width) const;
    QFont bodyFont(const Item& item) const;
    QFont titleFont() const;
    qreal bodyHeight(const Item& item, qreal width) const;

    QString picture_;
    bool pictureByHeight_ = false;
    UnitLength pictureSize_;
    QString title_;
    UnitLength titleSize_{0.032, 0.024};
    QList<Item> items_;
    double landscapeWidth_ = 0.75;
};

// A new dialog card with its header: picture (empty for none) and title.
DialogCard* dialogFrame(const QString& title, const QString& picturePath = QString(),
                        bool pictureSizedByHeight = false, UnitLength pictureSize = {});

} // namespace orvik
