// The location dialog of a VLESS key: the automatic row and one row per location with flag,
// title and live delay; a search box that reorders the rows by fuzzy similarity; the two sort
// orders; and "update locations".
#pragma once

#include "ui/list_dialog.h"
#include "ui/screen_parts.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <functional>
#include <memory>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace orvik {

class AppState;
class ChangeLocationDialogState;
class DialogOverlay;
class MyButton;
class MyButtonB;
class MyButtonC;
class SpinnerBox;
class VlessStatic;
class VpnKey;
class LocationRow;
class MySortButton;
class SearchBox;

class ChangeLocationDialog : public ListDialog {
    Q_OBJECT
public:
    ChangeLocationDialog(AppState& appState, std::shared_ptr<VpnKey> key,
                         std::function<void()> onReconnect,
                         std::function<QCoro::Task<>()> onUpdateLocations,
                         QWidget* parent = nullptr);

    ChangeLocationDialogState* state() const { return state_; }
    QLineEdit* searchField() const { return searchField_; }
    // The automatic row first.
    QList<RadioRow*> rows() const override;

protected:
    Opening opened() override;
    void sizeUnitChanged() override;

private:
    void rebuild();
    void rebuildList();
    void relayout() override;

    ChangeLocationDialogState* state_;
    SearchBox* searchBox_;
    QLineEdit* searchField_;
    MyButtonB* sort_;
    MySortButton* alphabetically_;
    MySortButton* byPing_;
    LocationRow* autoRow_;
    QHash<const VlessStatic*, QPointer<LocationRow>> rows_;
    QList<LocationRow*> order_;
};

// Opens the dialog over the window of context (black barrier at 50 %, not closed by a tap).
DialogOverlay* openChangeLocationDialog(QWidget* context, AppState& appState,
                                        std::shared_ptr<VpnKey> key,
                                        std::function<void()> onReconnect,
                                        std::function<QCoro::Task<>()> onUpdateLocations);

// The four signal bars: lit bars (0..4) in navy, the rest grey; crossed out when failed.
void paintPingBars(class QPainter& painter, const QRectF& rect, int lit, bool crossed = false);

} // namespace orvik
