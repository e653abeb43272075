// A desktop-icon style link: a picture with the shortcut arrow over its bottom-left corner
// and a white caption below. No face, no bevel; the focus rectangle lies on its own edge. A
// press (or Enter, Return, Space) calls it once; the label keeps the focus.
#pragma once

#include "ui/controls/unit_widget.h"

#include <functional>

namespace orvik {

class MyLabel : public UnitWidget {
    Q_OBJECT
public:
    MyLabel(const QString& imagePath, const QString& caption, std::function<void()> onPressed,
            QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    QString caption() const { return caption_; }
    void setImagePath(const QString& imagePath);
    void setCaption(const QString& caption);
    void setOnPressed(std::function<void()> onPressed) { onPressed_ = std::move(onPressed); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QFont captionFont() const;
    QSizeF pictureSize() const;
    void invoke();

    QString imagePath_;
    QString caption_;
    std::function<void()> onPressed_;
};

} // namespace orvik
