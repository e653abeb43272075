/*
 * Attaches a ControlDescription to a widget by parenting a named holder object to it, and answers
 * the accessibility framework from that holder. The factory builds a ControlAccessible only for
 * widgets that carry a holder. Each query looks the description up again, so a replaced
 * description takes effect at the next query. The name comes first from the widget's own
 * accessible name, then from the description's function. Pressing runs the description's press
 * unless busy reports true. Nothing here is served until installAccessibility has registered the
 * factory.
 */
#include "ui/accessibility.h"

#include "ui/controls/app_state_of.h"
#include "ui/ui_texts.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace orvik {
namespace {

// Held by the control as a child object, so it lives and dies with it.
class DescriptionHolder : public QObject {
public:
    DescriptionHolder(QObject* parent, ControlDescription given)
        : QObject(parent), description(std::move(given)) {
        // This object name is the mark that describeControl and controlDescription search a
        // control's children for, and both compare against the same literal.
        setObjectName(QStringLiteral("orvikAccessibleDescription"));
    }
    ControlDescription description;
};

class ControlAccessible : public QAccessibleWidget {
public:
    explicit ControlAccessible(QWidget* widget) : QAccessibleWidget(widget) {}

    // Without a description the widget reports the generic Client role. With one, it reports the
    // description's role field, which defaults to Button in the struct.
    QAccessible::Role role() const override {
        const ControlDescription* description = controlDescription(object());
        return description ? description->role : QAccessible::Client;
    }

    // Only the Name text is taken from the description, and an accessible name set on the widget
    // wins over it. Every other text kind comes from QAccessibleWidget.
    QString text(QAccessible::Text t) const override {
        const ControlDescription* description = controlDescription(object());
        if (t == QAccessible::Name) {
            if (!widget()->accessibleName().isEmpty())
                return widget()->accessibleName();
            if (description && description->name)
                return description->name();
        }
        return QAccessibleWidget::text(t);
    }

    // RadioButton and PageTab roles are made checkable even without a checked function, and then
    // report unchecked. Any other role becomes checkable only when checked is given. A busy
    // control is also reported disabled, matching doAction, which ignores presses while busy.
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const ControlDescription* description = controlDescription(object());
        if (!description)
            return s;
        if (description->role == QAccessible::RadioButton ||
            description->role == QAccessible::PageTab || description->checked) {
            s.checkable = true;
            s.checked = description->checked && description->checked();
        }
        if (description->busy && description->busy()) {
            s.busy = true;
            s.disabled = true;
        }
        return s;
    }

    // The press action is put first, and only once, because the base class may already list it.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        const ControlDescription* description = controlDescription(object());
        if (description && description->press && !names.contains(pressAction()))
            names.prepend(pressAction());
        return names;
    }

    // Only the press action is handled here; every other action name falls through to
    // QAccessibleWidget.
    void doAction(const QString& actionName) override {
        const ControlDescription* description = controlDescription(object());
        if (actionName == pressAction() && description && description->press) {
            if (description->busy && description->busy())
                return;                            // a busy control ignores presses
            const auto press = description->press; // the press may delete the control
            // Running the copy keeps the callable alive while it runs, because deleting the
            // control also deletes the holder that owns description->press.
            press();
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }
};

// The class name argument is unused. A widget without a description gets nullptr, which leaves it
// to Qt's other factories and default interfaces.
QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !controlDescription(widget))
        return nullptr;
    return new ControlAccessible(widget);
}

} // namespace

// A null control is ignored. If a holder already exists, its description is replaced in place, so
// a control carries at most one holder however often it is described.
void describeControl(QWidget* control, ControlDescription description) {
    if (!control)
        return;
    // Only direct children are searched, matching controlDescription. A description on a child
    // widget does not describe its parent.
    const auto holders = control->findChildren<QObject*>(
        QStringLiteral("orvikAccessibleDescription"), Qt::FindDirectChildrenOnly);
    for (QObject* old : holders)
        if (auto* holder = dynamic_cast<DescriptionHolder*>(old)) {
            holder->description = std::move(description);
            return;
        }
    new DescriptionHolder(control, std::move(description));
}

// This walks the children on every call. The dynamic_cast skips any other object that happens to
// carry the same name.
const ControlDescription* controlDescription(const QObject* control) {
    if (!control)
        return nullptr;
    for (QObject* child : control->children())
        if (child->objectName() == QLatin1String("orvikAccessibleDescription"))
            if (auto* holder = dynamic_cast<DescriptionHolder*>(child))
                return &holder->description;
    return nullptr;
}

// Maps the exact asset path to a text key, then looks that key up in the language of the AppState
// reached from control. An unlisted path gives an empty string. Both the refresh and the update
// pictures read as "refresh".
QString pictureMeaning(const QWidget* control, const QString& imagePath) {
    static const struct {
        const char* path;
        const char* key;
    } kMeanings[] = {
        {"assets/settings.webp", "settings"}, {"assets/add.webp", "addKey"},
        {"assets/close.webp", "close"},       {"qr", "qrCode"},
        {"assets/sort.webp", "sort"},         {"assets/refresh.webp", "refresh"},
        {"assets/update.webp", "refresh"},    {"assets/question.png", "sniInfo"},
        {"assets/change.png", "chooseSni"},
    };
    for (const auto& meaning : kMeanings)
        if (imagePath == QLatin1String(meaning.path))
            return uiText(appStateOf(control), meaning.key);
    return QString();
}

// The static flag makes every later call return at once, so the factory is registered at most once
// per process.
void installAccessibility() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

} // namespace orvik
