/*
 * Implements the navigation helpers: the key and QR screens are pushed onto the PageHost found
 * from `from`, the update dialog opens only when a link is given, and the about links are read
 * from the configuration's "aboutLinks" object.
 */
#include "ui/navigation.h"

#include "ground/config.h"
#include "ground/dialogs.h"
#include "ui/key_page.h"
#include "ui/new_version_dialog.h"
#include "ui/page_host.h"
#include "ui/qr_adding_key_screen.h"

#include <QDesktopServices>
#include <QUrl>

namespace orvik {
// The null third argument is what makes this a page for a new key rather than for an existing one.
void openNewKeyPage(AppState& appState, QWidget* from) {
    openKeyPageFor(appState, from, nullptr);
}

void openQrAddingKeyScreen(AppState& appState, QWidget* from) {
    // Without a PageHost above `from` or in its window, no screen is created and nothing opens.
    if (PageHost* host = PageHost::of(from))
        host->push(new QrAddingKeyScreen(appState));
}

void openNewVersionDialog(AppState& appState, QWidget* from,
                          const std::optional<QString>& windowsLink) {
    if (!windowsLink) {
        dialogs().showErrorDialog(QStringLiteral("Update link was not received."));
        return;
    }
    showNewVersionDialog(from, appState, *windowsLink);
}

QString aboutLink(const char* name) {
    const auto& links = Config::value("aboutLinks");
    if (!links.is_object())
        return {};
    // Only a string member counts; a missing name or a non-string value gives an empty string, as
    // does a configuration without an "aboutLinks" object.
    const auto link = links.find(name);
    return link != links.end() && link->is_string()
               ? QString::fromStdString(link->get<std::string>())
               : QString();
}

void openInBrowser(const QString& address) {
    if (!address.isEmpty())
        QDesktopServices::openUrl(QUrl(address));
}

} // namespace orvik
