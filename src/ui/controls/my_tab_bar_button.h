// One tab selector of the main page: the application state's current tab index says whether
// it is selected (checkerboard and sunken bevel, no focus rectangle). Keyboard activation
// keeps the focus.
#pragma once

#include "ui/controls/bevel_control.h"

#include <QPointer>

namespace orvik {

class AppState;

class MyTabBarButton : public BevelControl {
    Q_OBJECT
public:
    // content (taken) is centred on the button. The application state is looked up in the
    // window when the button is first shown, unless set before.
    MyTabBarButton(int index, std::function<void()> onPressed, QWidget* content,
                   QWidget* parent = nullptr);

    int index() const { return index_; }
    QWidget* content() const { return content_; }
    // Takes new content (the previous one is deleted).
    void setContent(QWidget* content);
    void setAppState(AppState* appState);
    bool isSelected() const;
    QString accessibleText() const override;

    QSize sizeHint() const override;

protected:
    bool keepsFocusOnActivate() const override { return true; }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void placeContent();

    int index_;
    QPointer<QWidget> content_;
    QPointer<AppState> appState_;
};

} // namespace orvik
