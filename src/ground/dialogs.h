// The client's message dialogs as the logic sees them: an error text to show, and two
// questions answered true, false or not at all (closed). The interface shows them; tests and
// the command-line tool answer them their own way.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

namespace orvik {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Shows the text and returns at once.
    virtual void showErrorDialog(const QString& errorText) = 0;
    // The foreign-key warning: go on only with true.
    virtual QCoro::Task<std::optional<bool>> showAlienKeyDialog() = 0;
    // The warning before a connected key is changed or deleted: go on only with true.
    virtual QCoro::Task<std::optional<bool>> showChangeConnectedKeyDialog() = 0;
};

// The dialogs in use. Until something is installed, errors go to the console and every
// question is answered "no".
Dialogs& dialogs();
// Installs dialogs (not owned); nullptr restores the console default.
void setDialogs(Dialogs* installed);

} // namespace orvik
