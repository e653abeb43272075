// A full-window page that stands in for a screen not built yet: its name, a line saying so,
// and a button that closes it.
#pragma once

#include "ui/unit_panel.h"

namespace orvik {

class MyButton;

class PlaceholderPage : public UnitPanel {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString& screenName, QWidget* parent = nullptr);

    QString screenName() const { return screenName_; }

protected:
    void applyUnit(const SizeUnit& u) override;

private:
    QString screenName_;
    UnitLabel* title_;
    UnitLabel* note_;
    MyButton* close_;
};

} // namespace orvik
