#include "ui/navigation.h"

#include "ground/config.h"
#include "ground/dialogs.h"
#include "ui/key_page.h"
#include "ui/page_host.h"
#include "ui/placeholder_page.h"

#include <QDesktopServices>
#include <QUrl>

namespace orvik {
namespace {

void pushPlaceholder(QWidget* from, const QString& screenName) {
    if (PageHost* host = PageHost::of(from))
        host->push(new PlaceholderPage(screenName));
}

} // namespace

void openNewKeyPage(AppState& appState, QWidget* from) {
    openKeyPageFor(appState, from, nullptr);
}

void openQrAddingKeyScreen(AppState&, QWidget* from) {
    pushPlaceholder(from, QStringLiteral("QR pairing"));
}

void openNewVersionDialog(AppState&, QWidget* from, const std::optional<QString>& windowsLink) {
    if (!windowsLink) {
        dialogs().showErrorDialog(QStringLiteral("Update link was not received."));
        return;
    }
    pushPlaceholder(from, QStringLiteral("New version"));
}

QString aboutLink(const char* name) {
    const auto& links = Config::value("aboutLinks");
    if (!links.is_object())
        return {};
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
