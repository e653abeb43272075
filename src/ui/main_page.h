// The main page below the window: for now the key list, or the empty-state text.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;

namespace orvik {

class AppState;
class MainPageBackend;

class MainPage : public QWidget {
    Q_OBJECT
public:
    explicit MainPage(AppState& state, QWidget* parent = nullptr);

private:
    void rebuild();

    AppState& state_;
    MainPageBackend* backend_;
    QLabel* empty_;
    QListWidget* list_;
};

} // namespace orvik
