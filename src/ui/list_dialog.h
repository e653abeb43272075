// What the location and traffic-masking dialogs share: a window drawn inside the overlay's card
// (listDialogWindowRect), a close button at the right end of its title bar, a spinner, an update
// button and a scrolled list of rows over the face colour.
#pragma once

#include "ui/controls/unit_widget.h"
#include "ui/dialogs/dialog_overlay.h"

class QScrollArea;
class QVBoxLayout;

namespace orvik {

class AppState;
class MyButton;
class MyButtonC;
class RadioRow;
class SpinnerBox;

class ListDialog : public UnitWidget {
    Q_OBJECT
public:
    // The rows in their order on screen.
    virtual QList<RadioRow*> rows() const = 0;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return 100000; }

signals:
    void closeRequested();

protected:
    // Makes the close button and the spinner, the first controls of the dialog; picture and
    // title are those of its title bar.
    ListDialog(AppState& appState, QString picture, QString title, QWidget* parent);
    // Places the controls for the dialog's size and state (at every resize).
    virtual void relayout() = 0;
    // On the first show: firstShow() at once, then on the next turn of the loop opened(), which
    // answers the row that takes the focus (if any) and how many rows down the list scrolls.
    struct Opening {
        RadioRow* focus = nullptr;
        int scrollRows = 0;
    };
    virtual void firstShow() {}
    virtual Opening opened() = 0;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Takes scroll (a child of this dialog) as the list's scroll area: no frame, no scroll bars,
    // its content resized with it, a fresh content widget with a vertical layout without spacing
    // or margins (the rows carry their own), all over the face colour.
    void setUpList(QScrollArea* scroll);
    // Puts the close button at the right end of the title bar; returns the window's inner
    // rectangle (inside the margin) in the dialog's coordinates.
    QRectF placeClose();

    AppState& appState_;
    MyButtonC* close_;
    SpinnerBox* spinner_;
    MyButton* update_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* list_ = nullptr;

private:
    bool shown_ = false;
    QString picture_;
    QString title_;
};

// Opens dialog in an overlay over context (DialogOverlay::open) that closes when the dialog
// emits closeRequested.
template <typename Dialog>
DialogOverlay* openClosableDialog(QWidget* context, Dialog* dialog, double barrierOpacity,
                                  bool closedByTap) {
    DialogOverlay* overlay = DialogOverlay::open(context, dialog, barrierOpacity, closedByTap);
    if (overlay)
        QObject::connect(dialog, &Dialog::closeRequested, overlay, &DialogOverlay::close);
    return overlay;
}

// Opens a list dialog (barrier 50 %, a tap beside it does not close it).
inline DialogOverlay* openListDialog(QWidget* context, ListDialog* dialog) {
    return openClosableDialog(context, dialog, 0.5, false);
}

} // namespace orvik
