// The client's settings and keys across restarts: one JSON file in the user's
// application-data folder, every value stored as text under a fixed 8-character prefix.
#pragma once

#include "keys/vpn_key.h"

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvik {

enum class ConnectMode { vpn, proxy };
enum class VlessSortType { byPing, byAlphabet };

QString connectModeName(ConnectMode mode);
QString sortTypeName(VlessSortType type);

class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The key-value store below Preferences: reads its file once, keeps the values in memory and
// replaces the whole file atomically on every change.
class SettingsStore {
public:
    static constexpr const char* kPrefix = "orvikvp.";
    static constexpr const char* kFileName = "orvik_settings.json";

    // Opens the store in folder. Throws PreferencesError when the file exists but is not a
    // JSON object of texts.
    explicit SettingsStore(QString folder);

    QString filePath() const;
    QString folder() const { return folder_; }
    std::optional<QString> get(const QString& key) const;
    // Changes the value in memory at once, then writes the file; false when the write failed.
    bool set(const QString& key, const QString& value);

private:
    QString folder_;
    std::map<QString, QString> values_;
};

class Preferences {
public:
    // The opened store. A file that cannot be opened is moved aside (kept beside the new one
    // as "<name>.broken-<time>") and an empty store is opened in its place.
    static SettingsStore& getInstance();
    // Forgets the open store so the next call opens the file again (tests).
    static void reset();
    static void deleteFile();

    // Throws (PreferencesError, KeyFormatError) when the stored list cannot be decoded.
    static VpnKeyList readVpnKeys();
    static bool writeVpnKeys(const VpnKeyList& keys);
    static VlessSortType readVlessSortType();
    static bool writeVlessSortType(VlessSortType type);
    static ConnectMode readConnectMode();
    static bool writeConnectMode(ConnectMode mode);
    static bool readDnsHidden();
    static bool writeDnsHidden(bool hidden);
    static std::optional<QString> readLocale();
    static bool writeLocale(const QString& name);

    static QString storeFolder();
};

} // namespace orvik
