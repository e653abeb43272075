// The colours of the bevelled look.
#pragma once

#include <QColor>

namespace orvik::colors {

inline const QColor face{0xC3, 0xC3, 0xC3};      // button and card faces, checkerboard cells
inline const QColor white{0xFF, 0xFF, 0xFF};     // bevel outer light
inline const QColor lightGrey{0xB1, 0xB1, 0xB1}; // bevel inner light
inline const QColor grey{0x7E, 0x7E, 0x7E};      // bevel inner dark
inline const QColor black{0x00, 0x00, 0x00};     // bevel outer dark, focus dots, button text
inline const QColor blue{0x00, 0x4A, 0xAD};      // busy spinner
inline const QColor navy{0x02, 0x00, 0x7F};      // dialog header bar, lit ping bar
inline const QColor pingOff{0x73, 0x73, 0x73};   // unlit ping bar

} // namespace orvik::colors
