/*
 * Builds the two text tables from one static array in which each row gives a key, its English text
 * and its Russian text. LocaleCustom owns both tables and points at the current one, which is
 * Russian from construction on. text() looks a key up only in the current table, changeLocale()
 * moves the pointer between the two owned tables, and keys() gives the row order without needing
 * an instance.
 */
#include "ground/locale_custom.h"

namespace orvik {
namespace {

// The strings are UTF-8 literals that live for the whole run; each is turned into a QString with
// fromUtf8 when the tables or the key list are built.
struct Row {
    const char* key;
    const char* english;
    const char* russian;
};

// One row per key: key, English, Russian. "\n" is a line break on the screen.
// clang-format off
const Row kRows[] = {
    {"tabVPN", "VPN",
     "VPN"},
    {"tabAbout", "about",
     "о нас"},
    {"withoutKeyDescription", "This VPN made by orvik for all orvik fans and great people.",
     "Откройте доступ ко всему интернету и наслаждайтесь свободой в сети на полную!"},
    {"enterKey", "enter orvik VPN key",
     "ввести ключ"},
    {"buyNewKey", "buy a new key",
     "купить новый ключ"},
    {"settingLanguage", "Language",
     "Язык"},
    {"emailUs", "Email us",
     "Написать нам"},
    {"supportChat", "Support chat",
     "Поддержка"},
    {"telegramChannel", "Telegram channel\nwith news",
     "Telegram канал\nс новостями"},
    {"telegramBot", "Telegram Bot",
     "Telegram Бот"},
    {"controlPanel", "Control Panel",
     "Кабинет"},
    {"privacy", "Privacy",
     "Политика\nконфиденциальности"},
    {"termsOfUse", "Terms of use",
     "Условия\nпользования"},
    {"addKey", "Add key",
     "Добавить ключ"},
    {"keyTitle", "key title",
     "название ключа"},
    {"key", "key",
     "ключ"},
    {"pasteKey", "Paste access key in this field:",
     "Вставьте ключ доступа в это поле:"},
    {"save", "save",
     "сохранить"},
    {"delete", "delete",
     "удалить"},
    {"keySettings", "Key settings",
     "Настройки ключа"},
    {"deleteKey?", "Delete this key?",
     "Удалить этот ключ?"},
    {"notBeUndone", "This action cannot be undone",
     "Это действие нельзя отменить"},
    {"yesDelete", "Yes, delete",
     "Да, удалить"},
    {"noDelete", "No, save it",
     "Нет, пусть будет"},
    {"disconnectBeforeChange", "Disconnect before changing the key.",
     "Отключитесь перед изменением ключа."},
    {"connect", "connect",
     "подключиться"},
    {"disconnect", "disconnect",
     "отключиться"},
    {"notDisconnect", "not disconnect",
     "не отключаться"},
    {"faq", "FAQ",
     "Часто задаваемые вопросы"},
    {"aboutText", "Orvik VPN opens the whole internet for you: fast, private and simple.",
     "Orvik VPN открывает для вас весь интернет: быстро, приватно и просто."},
    {"alreadyExistKeyName", "A key with this name already exists.",
     "Ключ с таким названием уже существует."},
    {"connectMode", "Connect mode",
     "Режим подключения"},
    {"connectProxyMode", "System proxy",
     "Системный прокси"},
    {"connectVpnMode", "VPN",
     "VPN"},
    {"warning", "Warning",
     "Внимание"},
    {"alienKeyDescr", "An unauthorized key has been entered that does not belong to Orvik VPN. Using it may compromise the security of your data.\n\nWe are not responsible for any consequences associated with the use of third-party keys. This may lead to log leaks, traffic interception, data breaches, and exposure to third parties.\n\nUse only official keys from Orvik VPN.",
     "Введён сторонний ключ, который не принадлежит Orvik VPN. Его использование может поставить под угрозу безопасность ваших данных.\n\nМы не несем ответственности за последствия, связанные с применением сторонних ключей. Возможны утечка логов, перехват трафика, компрометация конфиденциальности и передача данных третьим лицам.\n\nИспользуйте только официальные ключи от Orvik VPN."},
    {"riskDataButton", "Risk losing your data",
     "Рискнуть своими данными"},
    {"buyKey", "Buy a key",
     "Купить ключ"},
    {"forceStrictModeDescr", "Advanced mode sends all traffic through the VPN, including the traffic of programs that ignore the system proxy.",
     "Расширенный режим направляет через VPN весь трафик, включая трафик программ, которые не используют системный прокси."},
    {"wait", "Please wait...",
     "Подождите..."},
    {"cancelConnection", "cancel connection",
     "отменить подключение"},
    {"advancedMode", "Advanced mode",
     "Расширенный режим"},
    {"error", "Error",
     "Ошибка"},
    {"autorun", "Start with the system",
     "Запуск вместе с системой"},
    {"on", "On",
     "Вкл."},
    {"off", "Off",
     "Выкл."},
    {"addingKey", "Adding a key",
     "Добавление ключа"},
    {"qrAddingKeyDescr", "Take the phone with the key that you want to transfer to the device. Make sure that the QR code on the device stays visible until the key appears on it. If the QR code is accidentally closed, simpy reopen it and scan it again.",
     "Возьмите телефон с ключом, который вы хотите перенести на устройство. Убедитесь, что QR-код на устройстве остается видимым до тех пор, пока ключ не появится на нём. Если QR-код случайно будет закрыт, просто откройте его и отсканируйте еще раз."},
    {"newQrConnectError", "An error occurred while adding the key. Please try again.",
     "При добавлении ключа произошла ошибка. Пожалуйста, повторите попытку."},
    {"setQrConnectError", "Could not hand over the key. Please try again.",
     "Не удалось передать ключ. Пожалуйста, повторите попытку."},
    {"scanError", "Could not read the QR code. Please try again.",
     "Не удалось считать QR-код. Пожалуйста, повторите попытку."},
    {"shareKey", "Share key",
     "Поделиться ключом"},
    {"shareKeyDescr", "Scan this QR code with the device that should receive the key.",
     "Отсканируйте этот QR-код устройством, на которое нужно передать ключ."},
    {"byPing", "by ping",
     "по пингу"},
    {"alphabetically", "alphabetically",
     "по алфавиту"},
    {"changeConnectedKeyDescr", "You cannot change or delete a connected key.",
     "Нельзя изменять или удалять подключенный ключ."},
    {"newVersion", "New version",
     "Новая версия"},
    {"newVersionDescrWin", "A new version of Orvik VPN is available. Download it from our website.",
     "Доступна новая версия Orvik VPN. Скачайте её с нашего сайта."},
    {"newVersionDescrWinIsMS", "A new version of Orvik VPN is available. Update it in the Microsoft Store.",
     "Доступна новая версия Orvik VPN. Обновите её в Microsoft Store."},
    {"newVersionDescrAndroid", "A new version of Orvik VPN is available. Download the new installation file from our website.",
     "Доступна новая версия Orvik VPN. Скачайте новый установочный файл с нашего сайта."},
    {"newVersionDescrAndroidIsPM", "A new version of Orvik VPN is available. Update it in Google Play.",
     "Доступна новая версия Orvik VPN. Обновите её в Google Play."},
    {"download", "download",
     "скачать"},
    {"fromSite", "from the website",
     "с сайта"},
    {"fromMicrosoftStore", "from the Microsoft Store",
     "из Microsoft Store"},
    {"updateLocations", "update locations",
     "обновить локации"},
    {"status402", "Most likely, your subscription has ended.",
     "Скорее всего, у вас закончилась подписка."},
    {"renew", "renew",
     "продлить"},
    {"status400", "Such a key no longer exists. Try to get a new key.",
     "Такой ключ более не существует. Попробуйте получить новый ключ."},
    {"update", "update",
     "обновить"},
    {"status425", "Key generation is in progress. Try updating after 1-2 minutes.",
     "Генерация ключей в процессе. Попробуйте обновить через 1-2 минуты."},
    {"checkConnection", "Check your internet connection.",
     "Проверьте подключение к интернету."},
    {"subscriptionRenewal", "Subscription renewal",
     "Продление подписки"},
    {"subscriptionRenewalDescr1", "If your subscription is running out, you need to renew it where you originally signed up for it. Either on the website or in the bot.",
     "Если у вас кончается подписка, вам нужно продлить её там, где вы её изначально оформляли. Либо на сайте, либо в боте."},
    {"toWebsite", "to the website",
     "на сайт"},
    {"inBot", "in the bot",
     "в бота"},
    {"subscriptionRenewalDescr2", "After renewing the subscription, click the \"update\" button",
     "После продления подписки нажмите кнопку \"обновить\""},
    {"batteryOptimization", "Battery optimisation",
     "Оптимизация батареи"},
    {"batteryOptimizationDescr", "Battery optimisation may stop the VPN in the background. Disable it for Orvik VPN to keep the connection up.",
     "Оптимизация батареи может останавливать VPN в фоне. Отключите её для Orvik VPN, чтобы соединение не прерывалось."},
    {"disableOptimizationBtn", "disable optimisation",
     "отключить оптимизацию"},
    {"leaveItAsItIs", "leave it as it is",
     "оставить как есть"},
    {"state", "State",
     "Состояние"},
    {"tryAgain", "try again",
     "попробовать снова"},
    {"disabled", "Disabled",
     "Отключена"},
    {"enabled", "Enabled",
     "Включена"},
    {"disable", "disable",
     "отключить"},
    {"goToSettings", "go to settings",
     "перейти в настройки"},
    {"enableOprimizationDescr", "Battery optimisation is on for Orvik VPN. The connection may drop while the screen is off.",
     "Оптимизация батареи для Orvik VPN включена. Соединение может прерываться при выключенном экране."},
    {"notGetOptimizationStatus", "Could not get the battery optimisation status.",
     "Не удалось получить состояние оптимизации батареи."},
    {"updateVPNClient", "Update the VPN client",
     "Обновить VPN клиент"},
    {"loading", "loading",
     "загрузка"},
    {"cancel", "Cancel",
     "Отменить"},
    {"myVpnKey", "My VPN key",
     "Мой VPN ключ"},
    {"enterKeyName", "Enter a key name (any one):",
     "Введите название ключа (любое):"},
    {"hiddingDns", "Hiding DNS",
     "Скрытие DNS"},
    {"masking(sni)", "Traffic masking",
     "Маскировка трафика"},
    {"trafficMaskingDescr", "This function replaces the destination name in the header of the connection. The network operator's traffic analysis then sees a request to a popular domain, for example www.microsoft.com, while you are in fact connected to the VPN.\n\nThis helps when the VPN is blocked or slow.",
     "Эта функция подменяет имя адресата в заголовке соединения. Анализ трафика у оператора связи видит обращение к популярному домену, например www.microsoft.com, хотя на самом деле вы подключены к VPN.\n\nЭто помогает, когда VPN блокируется или работает медленно."},
    {"change", "change",
     "изменить"},
    {"mask", "Masked",
     "Маска"},
};
// clang-format on

} // namespace

// The list is built once, on the first call, from the same array as the tables, so it follows
// their row order. A key written twice would be listed twice here, while each table's insert keeps
// only the text of its last row.
const QStringList& LocaleCustom::keys() {
    // Initialising this function-local static is done once even when several threads call at the
    // same moment.
    static const QStringList order = [] {
        QStringList list;
        for (const Row& row : kRows)
            list << QString::fromUtf8(row.key);
        return list;
    }();
    return order;
}

LocaleCustom::LocaleCustom() : current_(&russian_) {
    // The header gives these names as the stored form of the choice, so a changed name no longer
    // matches a choice saved under the old one.
    russian_.name = QStringLiteral("Русский");
    english_.name = QStringLiteral("English");
    // Both tables are filled in the same pass over the array, so every key is present in both.
    for (const Row& row : kRows) {
        const QString key = QString::fromUtf8(row.key);
        russian_.texts.insert(key, QString::fromUtf8(row.russian));
        english_.texts.insert(key, QString::fromUtf8(row.english));
    }
}

void LocaleCustom::changeLocale(const LocaleTable* table) {
    // The check compares addresses: a LocaleTable copied from english() with equal contents is
    // still refused, and current_ stays as it was.
    if (table == &russian_ || table == &english_)
        current_ = table;
}

QString LocaleCustom::text(const QString& key) const {
    // QHash::value gives an empty QString for a missing key, so text("noSuchKey") returns ""
    // rather than the key or the other language's text.
    return current_->texts.value(key);
}

} // namespace orvik
