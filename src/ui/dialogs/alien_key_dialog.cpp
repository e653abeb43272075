/*
 * Opens the foreign-key warning through askWarning with a description and two buttons; the buyKey
 * button's action opens the buyKey entry of the purchaseLinks configuration value.
 */
#include "ui/dialogs/alien_key_dialog.h"

#include "ground/config.h"
#include "ui/dialogs/warning_dialog.h"

#include <QDesktopServices>
#include <QUrl>

namespace orvik {

QCoro::Task<std::optional<bool>> showAlienKeyDialog(QWidget* context) {
    const auto openPurchasePage = [](AppState*) {
        const auto& links = Config::value("purchaseLinks");
        // When the entry is missing or is not a string, nothing is opened.
        if (links.contains("buyKey") && links["buyKey"].is_string())
            QDesktopServices::openUrl(
                QUrl(QString::fromStdString(links["buyKey"].get<std::string>())));
    };
    return askWarning(context, {QStringLiteral("alienKeyDescr"), false, 0.75},
                      {QStringLiteral("buyKey"), false, openPurchasePage},
                      {QStringLiteral("riskDataButton"), true, {}});
}

} // namespace orvik
