// The new-version dialog: the download of the installer with its progress, over a barrier.
// "cancel" and the close button stop the download; a click beside the dialog only closes it
// and the download goes on.
#pragma once

#include "states/new_version_dialog_state.h"
#include "ui/controls/unit_widget.h"

#include <QPointer>

namespace orvik {

class AppState;
class DialogOverlay;
class MyButton;
class MyButtonC;

class NewVersionDialog : public UnitWidget {
    Q_OBJECT
public:
    // What "cancel" and the close button do: the download stops and the dialog closes.
    void stop();
    // state lives longer than the dialog (the download goes on after a click beside it).
    NewVersionDialog(AppState& appState, NewVersionDialogState& state, QWidget* parent = nullptr);

    NewVersionDialogState* state() const { return state_; }
    // "loading N%..."
    QString progressText() const;
    // Blue blocks of the progress bar: one per started 5 percent.
    int blockCount() const;
    MyButton* cancelButton() const { return cancel_; }
    MyButtonC* closeButton() const { return close_; }
    // Whether the first frame starts the download (off for pictures of the dialog).
    bool downloadsAfterFirstFrame = true;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sizeUnitChanged() override;

private:
    struct Geometry {
        double caption;
        QRectF text;
        QRectF bar;
        QRectF button;
        double height;
    };
    Geometry geometryFor(double width) const;
    void relayout();

    AppState& appState_;
    QPointer<NewVersionDialogState> state_;
    MyButtonC* close_;
    MyButton* cancel_;
    int percent_ = 0;
    qint64 received_ = 0;
    bool totalKnown_ = true;
    bool started_ = false;
};

// Opens the dialog over context's window (black barrier at 75 %, closed by a tap beside it)
// for the installer at windowsLink. The download state belongs to appState until the download
// has ended.
DialogOverlay* showNewVersionDialog(QWidget* context, AppState& appState,
                                    const QString& windowsLink);

} // namespace orvik
