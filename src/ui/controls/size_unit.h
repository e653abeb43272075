// The size unit every on-screen length is measured in: U = (window width + window height) / 2,
// with one factor for a portrait window and another for a landscape one.
#pragma once

#include <QWidget>

namespace orvik {

// A length given in the size unit: the portrait factor and the landscape factor.
struct UnitLength {
    double portrait = 0;
    double landscape = 0;
    UnitLength() = default;
    UnitLength(double both) : portrait(both), landscape(both) {} // NOLINT: one factor for both
    UnitLength(double p, double l) : portrait(p), landscape(l) {}
};

struct SizeUnit {
    double u = 0;
    bool landscape = false;

    // The length for the window's orientation, in logical pixels.
    double operator()(double portrait, double landscapeFactor) const {
        return u * (landscape ? landscapeFactor : portrait);
    }
    // A length with one factor for both orientations.
    double operator()(double factor) const { return u * factor; }
    double operator()(UnitLength length) const {
        return (*this)(length.portrait, length.landscape);
    }
};

// The unit of the window that holds w (w itself when it is a window). Equal sides are portrait.
inline SizeUnit sizeUnitOf(const QWidget* w) {
    const QWidget* window = w ? w->window() : nullptr;
    if (!window)
        return {};
    const QSize size = window->size();
    return {(size.width() + size.height()) / 2.0, size.width() > size.height()};
}

} // namespace orvik
