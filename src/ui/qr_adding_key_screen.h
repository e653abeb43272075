// The QR screen: a one-time pairing code shown as a QR image in a card. After the first frame
// the code is registered with the backend and polled until a phone hands a key over; the key is
// then added and the screen closes.
#pragma once

#include "ui/controls/unit_widget.h"

namespace orvik {

class AppState;
class MyButtonB;
class QrAddingKeyScreenState;

// The QR code of a text: black modules on a transparent ground within a quiet margin of 10
// pixels, as large as its width allows.
class QrImage : public UnitWidget {
    Q_OBJECT
public:
    explicit QrImage(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    // Modules per side (0 when the code cannot be made).
    int moduleCount() const { return static_cast<int>(modules_.size()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QList<QList<bool>> modules_;
};

class QrAddingKeyScreen : public UnitWidget {
    Q_OBJECT
public:
    explicit QrAddingKeyScreen(AppState& appState, QWidget* parent = nullptr);
    ~QrAddingKeyScreen() override;

    QrAddingKeyScreenState* state() const { return state_; }
    QrImage* qrImage() const { return qr_; }
    MyButtonB* closeButton() const { return close_; }
    QString title() const;
    QString description() const;
    // Whether the first frame starts the pairing (off for pictures of the screen).
    bool pairsAfterFirstFrame = true;

    // Closes the screen; polling ends at once and nothing more is added.
    Q_INVOKABLE void closeScreen();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sizeUnitChanged() override;

private:
    class Card;
    void relayout();

    AppState& appState_;
    QrAddingKeyScreenState* state_;
    MyButtonB* close_;
    Card* card_;
    QrImage* qr_;
    bool started_ = false;
};

} // namespace orvik
