/*
 * Falls back to the console when no Dialogs is installed: errors go to stderr, and both questions
 * get false.
 */
#include "ground/dialogs.h"

#include <cstdio>

namespace orvik {
namespace {

class ConsoleDialogs final : public Dialogs {
public:
    void showErrorDialog(const QString& errorText) override {
        std::fprintf(stderr, "Error: %s\n", errorText.toUtf8().constData());
    }
    // An answer of false rather than an empty optional reads as a refusal, not as a closed dialog.
    QCoro::Task<std::optional<bool>> showAlienKeyDialog() override { co_return false; }
    QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() override { co_return false; }
};

Dialogs*& current() {
    static Dialogs* installed = nullptr;
    return installed;
}

} // namespace

Dialogs& dialogs() {
    static ConsoleDialogs console;
    // The installed pointer is read on every call, so setDialogs() takes effect at once.
    return current() ? *current() : console;
}

void setDialogs(Dialogs* installed) {
    current() = installed;
}

} // namespace orvik
