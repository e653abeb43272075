// A desktop-icon style link: a picture with the shortcut arrow over its bottom-left corner
// and a white caption below. No face, no bevel; the focus rectangle lies on its own edge. Focus
// follows the mouse as on every bevelled control, but a press calls it at once, on the way down
// (Enter, Return and Space as there); the label keeps the focus.
#pragma once

#include "ui/controls/bevel_control.h"

#include <functional>

namespace orvik {

class MyLabel : public BevelControl {
    Q_OBJECT
public:
    MyLabel(const QString& imagePath, const QString& caption, std::function<void()> onPressed,
            QWidget* parent = nullptr);

    QString imagePath() const { return imagePath_; }
    QString caption() const { return caption_; }
    void setImagePath(const QString& imagePath);
    void setCaption(const QString& caption);

    QSize sizeHint() const override;

protected:
    bool keepsFocusOnActivate() const override { return true; }
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QFont captionFont() const;
    QSizeF pictureSize() const;

    QString imagePath_;
    QString caption_;
};

} // namespace orvik
