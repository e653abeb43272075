// What a screen reader learns about the painted controls: each control describes itself once
// (its role, how to find its name in the chosen language, its state, and what pressing it
// does), and one interface factory serves every described control to the accessibility
// framework. Activating a control through that interface does what a click does.
#pragma once

#include <QAccessible>
#include <QObject>
#include <functional>

class QWidget;

namespace orvik {

struct ControlDescription {
    QAccessible::Role role = QAccessible::Button;
    // The name, asked at each query (so it follows the language).
    std::function<QString()> name;
    // What a click does; none for a control without a press.
    std::function<void()> press;
    // Checked (a chosen radio row, the selected tab) and busy (a spinner in place of a text).
    std::function<bool()> checked;
    std::function<bool()> busy;
};

// Describes control (a QWidget) to assistive technology; a later call replaces the description.
void describeControl(QWidget* control, ControlDescription description);
// The description of a control, or nullptr.
const ControlDescription* controlDescription(const QObject* control);

// The name a picture button's picture stands for, in the window's language.
QString pictureMeaning(const QWidget* control, const QString& imagePath);

// Registers the interface factory (once per process).
void installAccessibility();

} // namespace orvik
