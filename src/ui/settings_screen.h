// The settings screen: the language, the connection mode and, in vpn mode, DNS hiding, each a
// panel of choice rows. Every choice is stored at once; the language changes every screen.
#pragma once

#include "ui/controls/unit_widget.h"

#include <QList>

class QScrollArea;

namespace orvik {

class AppState;
class MyButtonB;
class MySetting;
class SettingsScreenState;

// A face with a navy title bar, its choice rows below, in a raised bevel.
class SettingsPanel : public UnitWidget {
    Q_OBJECT
public:
    explicit SettingsPanel(QWidget* parent = nullptr);

    QString title() const { return title_; }
    void setTitle(const QString& title);
    MySetting* addRow(const QString& text, std::function<void()> onPressed);
    const QList<MySetting*>& rows() const { return rows_; }
    int panelHeight() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    double barHeight() const;

    QString title_;
    QList<MySetting*> rows_;
};

class SettingsScreen : public UnitWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(AppState& appState, QWidget* parent = nullptr);

    SettingsScreenState* state() const { return state_; }
    SettingsPanel* languagePanel() const { return language_; }
    SettingsPanel* modePanel() const { return mode_; }
    SettingsPanel* dnsPanel() const { return dns_; }
    MyButtonB* closeButton() const { return close_; }

    // Closes the screen and shows the main page again.
    Q_INVOKABLE void closeScreen();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sizeUnitChanged() override;

private:
    void rebuild();
    void relayout();

    AppState& appState_;
    SettingsScreenState* state_;
    MyButtonB* close_;
    QScrollArea* scroll_;
    QWidget* content_;
    SettingsPanel* language_;
    SettingsPanel* mode_;
    SettingsPanel* dns_;
};

// Pushes the settings screen over the window of from.
void openSettingsScreen(AppState& appState, QWidget* from);

} // namespace orvik
