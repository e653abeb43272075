// The signal-bars icon shown while a location is being measured: 0, 1, 2, 3, 4 lit bars in
// turn, one step every 150 ms, 0.03 U square.
#pragma once

#include "ui/controls/unit_widget.h"

#include <QTimer>

namespace orvik {

class PingLoadingIcon : public UnitWidget {
    Q_OBJECT
public:
    explicit PingLoadingIcon(QWidget* parent = nullptr);

    int step() const { return step_; }
    bool isRunning() const { return timer_.isActive(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    int step_ = 0;
    QTimer timer_;
};

} // namespace orvik
