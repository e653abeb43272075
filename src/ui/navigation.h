// Where the controls of the main page lead. Each function opens its screen over the window
// that holds `from`. (The settings screen opens through openSettingsScreen of
// ui/settings_screen.h.)
#pragma once

#include <QString>
#include <optional>

class QWidget;

namespace orvik {

class AppState;

// The key page for a new key.
void openNewKeyPage(AppState& appState, QWidget* from);
// The QR pairing screen.
void openQrAddingKeyScreen(AppState& appState, QWidget* from);
// The new-version dialog with the download link; without one, the error dialog.
void openNewVersionDialog(AppState& appState, QWidget* from,
                          const std::optional<QString>& windowsLink);
// One of the service's addresses of the configuration member "aboutLinks" ("bot", "cabinet",
// "support", "news", "privacy", "terms", "faq"); empty when it is not configured.
QString aboutLink(const char* name);
// An address in the default web browser; a failure is ignored.
void openInBrowser(const QString& address);

} // namespace orvik
