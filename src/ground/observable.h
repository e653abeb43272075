// A holder of one value that tells its listeners when it is set to a different value.
// Listeners connect to notifier()'s changed() signal with a context object, so Qt ends the
// connection when either side goes away.
#pragma once

#include <QObject>
#include <memory>
#include <utility>

namespace orvik {

class ChangeNotifier : public QObject {
    Q_OBJECT
signals:
    void changed();
};

template <typename T>
class Observable {
public:
    explicit Observable(T initial = T{})
        : value_(std::move(initial)), notifier_(std::make_unique<ChangeNotifier>()) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return value_; }

    // Stores the value and notifies when it differs from the held one (pointers by identity).
    void set(T next) {
        if (next == value_)
            return;
        value_ = std::move(next);
        emit notifier_->changed();
    }

    void notify() { emit notifier_->changed(); }

    template <typename Fn>
    QMetaObject::Connection listen(const QObject* context, Fn&& fn) const {
        return QObject::connect(notifier_.get(), &ChangeNotifier::changed, context,
                                std::forward<Fn>(fn));
    }

    ChangeNotifier* notifier() const { return notifier_.get(); }

private:
    T value_;
    std::unique_ptr<ChangeNotifier> notifier_;
};

} // namespace orvik
