// The outcome of one of this client's own operations that can fail: its value, or a text that
// says why not (written to the log, and shown where the user must know).
//
//     Result<QString> read = readDocument(path);
//     if (!read.ok())
//         return Result<>::failure(QStringLiteral("Read error: ") + read.error());
//     use(read.value());
//
// Result<> (Result<void>) is an outcome without a value: success, or why not.
#pragma once

#include <QString>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvik {

template <typename T = void>
class Result {
public:
    // A success with value.
    Result(T value) : value_(std::move(value)) {}
    // A failure; why says what failed (never empty).
    static Result failure(QString why) { return Result(Failed{std::move(why)}); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The value of a success; asking a failure for it is a fault of the caller (throws).
    const T& value() const& {
        requireValue();
        return *value_;
    }
    T& value() & {
        requireValue();
        return *value_;
    }
    T&& value() && {
        requireValue();
        return std::move(*value_);
    }
    // Why it failed; empty for a success.
    const QString& error() const { return error_; }

private:
    struct Failed {
        QString why;
    };
    explicit Result(Failed failed) : error_(std::move(failed.why)) {}
    void requireValue() const {
        if (!value_)
            throw std::logic_error("the value of a failed result: " + error_.toStdString());
    }

    std::optional<T> value_;
    QString error_;
};

template <>
class Result<void> {
public:
    // A success.
    Result() = default;
    // A failure; why says what failed (never empty).
    static Result failure(QString why) {
        Result result;
        result.failed_ = true;
        result.error_ = std::move(why);
        return result;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Why it failed; empty for a success.
    const QString& error() const { return error_; }

private:
    bool failed_ = false;
    QString error_;
};

// Why the first of several results failed, in the order given; empty when all of them succeeded.
// For a value made of parts each read on its own (a stored key's members, an answer's members).
template <typename... Results>
QString firstError(const Results&... results) {
    QString why;
    ((why.isEmpty() ? void(why = results.error()) : void()), ...);
    return why;
}

} // namespace orvik
