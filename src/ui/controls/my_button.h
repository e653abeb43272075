// The text push button: face colour, raised bevel (sunken while pressed), an optional icon
// before the text, and a busy state that shows a spinner and ignores presses and keys.
#pragma once

#include "ui/controls/bevel_control.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace orvik {

class MyButton : public BevelControl {
    Q_OBJECT
public:
    MyButton(bool isLoading, const QString& text, const QColor& color, QWidget* icon,
             std::function<void()> onPressed, QWidget* parent = nullptr);

    bool isLoading() const { return loading_; }
    QString text() const { return text_; }
    QColor color() const { return color_; }
    QWidget* icon() const { return icon_; }

    void setLoading(bool loading);
    void setText(const QString& text);
    void setColor(const QColor& color);
    // Takes the icon (the previous one is deleted); nullptr for none.
    void setIcon(QWidget* icon);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QString accessibleText() const override { return text_; }

protected:
    bool isBusy() const override { return loading_; }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sizeUnitChanged() override;

private:
    QFont textFont() const;
    void placeIcon();
    void updateSpinnerTimer();

    bool loading_;
    QString text_;
    QColor color_;
    QPointer<QWidget> icon_;
    QTimer spinnerTimer_;
    QElapsedTimer clock_;
};

} // namespace orvik
