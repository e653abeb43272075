// The key page: a full-window page to add a key, or to edit or delete one. The title and the
// access string sit in bevelled frames; the access string is validated while it is typed and
// a key icon shows the result.
#pragma once

#include "ui/controls/unit_widget.h"

#include <memory>

class QLineEdit;

namespace orvik {

class AppState;
class KeyPageNewState;
class MyButton;
class MyButtonB;
class PictureBox;
class TextLine;
class VpnKey;
class FieldFrame;
class PasteButton;

class KeyPageNew : public UnitWidget {
    Q_OBJECT
public:
    // vpnKey: the key to edit, or nullptr to add one.
    KeyPageNew(AppState& appState, std::shared_ptr<VpnKey> vpnKey, QWidget* parent = nullptr);
    ~KeyPageNew() override;

    KeyPageNewState* state() const { return state_; }
    QLineEdit* titleField() const { return titleField_; }
    QLineEdit* keyField() const { return keyField_; }
    MyButton* saveButton() const { return save_; }
    // The "paste" button beside the empty access-string field.
    QWidget* pasteButton() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void sizeUnitChanged() override;

private:
    void rebuild();
    void relayout();
    Q_INVOKABLE void closePage();
    void openQr();

    AppState& appState_;
    KeyPageNewState* state_;
    bool opened_ = false;
    MyButtonB* qr_ = nullptr;
    MyButtonB* close_;
    TextLine* enterName_;
    FieldFrame* titleFrame_;
    QLineEdit* titleField_;
    TextLine* pasteKey_;
    FieldFrame* keyFrame_;
    QLineEdit* keyField_;
    QWidget* keyIcon_;
    PasteButton* paste_;
    MyButton* delete_ = nullptr;
    MyButton* save_;
    PictureBox* picture_;
};

// Opens the key page over the window of from: for key, or for a new key when key is null.
void openKeyPageFor(AppState& appState, QWidget* from, std::shared_ptr<VpnKey> key,
                    bool animated = true);

} // namespace orvik
