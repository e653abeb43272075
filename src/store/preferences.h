// The client's settings and keys across restarts: one JSON file in the user's
// application-data folder, every value stored as text under a fixed 8-character prefix.
#pragma once

#include "ground/result.h"
#include "keys/vpn_key.h"

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik {

// Said by every writer of the key list when it cannot be written.
inline constexpr const char* kKeysNotWritten = "the key list cannot be written";

enum class ConnectMode { vpn, proxy };
enum class VlessSortType { byPing, byAlphabet };

QString connectModeName(ConnectMode mode);
QString sortTypeName(VlessSortType type);

class PreferencesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings file exists but cannot be read (permissions, a folder in its place, an I/O
// error): it may well hold the user's keys, so nothing may be written over it.
class SettingsUnreadableError : public PreferencesError {
public:
    using PreferencesError::PreferencesError;
};

// The key-value store below Preferences: reads its file once, keeps the values in memory and
// replaces the whole file atomically on every change. Members it does not know (another
// version's, or values that are not text) are kept as they are.
class SettingsStore {
public:
    static constexpr const char* kPrefix = "orvikvp.";
    static constexpr const char* kFileName = "orvik_settings.json";
    // How long a write waits for another process's write to end.
    static constexpr int kLockWaitMs = 10000;

    // Opens the store in folder. Throws SettingsUnreadableError when the file exists but
    // cannot be read, PreferencesError when it is not a JSON object.
    explicit SettingsStore(QString folder);
    // A store that must not be used: every read gives nothing and every write is refused, so
    // the file it stands for stays as it is. why says what is wrong, for the user.
    SettingsStore(QString folder, QString why);

    QString filePath() const;
    QString folder() const { return folder_; }
    // Why the store cannot be used; empty when it can.
    QString problem() const { return problem_; }
    std::optional<QString> get(const QString& key) const;
    // Changes the value in memory at once, then writes the file; a failure says why the write
    // failed or the store cannot be used. Other members are taken from the file as it is now,
    // so a change another process made meanwhile stays.
    Result<> set(const QString& key, const QString& value);
    // Under the store's lock (shared by every process of the user): reads the file again, lets
    // change edit the document and writes it; change returns false to write nothing (and then
    // knows why itself). Fails when the file could not be locked, read or written, or change
    // refused.
    Result<> update(const std::function<bool(nlohmann::ordered_json& document)>& change);
    // Reads the file again (another process may have written it); true when its content
    // differs from what the store held.
    bool reload();

private:
    // Logs why a write failed, after step, and gives it as the failure.
    static Result<> fail(const QString& step, const QString& why);

    QString folder_;
    QString problem_;
    nlohmann::ordered_json document_ = nlohmann::ordered_json::object();
};

// Each key as the store holds it (its JSON text), in the list's order: how lists are compared.
std::vector<std::string> keyTexts(const VpnKeyList& keys);

class Preferences {
public:
    // The opened store. A file that is not the store's JSON is moved aside (kept beside the new
    // one as "<name>.broken-<time>") and an empty store is opened in its place. A file that
    // cannot be read, or cannot be kept aside, is left alone: the store is then unusable and
    // problem() says why.
    static SettingsStore& getInstance();
    // Why the store or the key list cannot be used, or what had to be done to open it (a file
    // set aside); empty when all is well. For the user.
    static QString problem();
    // Forgets the open store so the next call opens the file again (tests).
    static void reset();
    static void deleteFile();

    // The stored key list, read once (KeyStore::readVpnKeys). Throws PreferencesError when the
    // stored list cannot be decoded.
    static VpnKeyList readVpnKeys();
    // Stores keys in place of the stored list, as a KeyStore that has not read it yet would
    // (KeyStore::writeVpnKeys); a failure says why nothing was written.
    static Result<> writeVpnKeys(const VpnKeyList& keys);
    static VlessSortType readVlessSortType();
    static bool writeVlessSortType(VlessSortType type);
    static ConnectMode readConnectMode();
    static bool writeConnectMode(ConnectMode mode);
    static bool readDnsHidden();
    static bool writeDnsHidden(bool hidden);
    static std::optional<QString> readLocale();
    static bool writeLocale(const QString& name);

    static QString storeFolder();
    // Reads the store's file again; true when another process changed it.
    static bool refresh();
};

// The stored key list as one reader and writer sees it (the window's AppState, one command of
// the tool): it keeps the list as it last read or wrote it, which tells its own changes from
// those another process stored meanwhile.
class KeyStore {
public:
    // Throws PreferencesError when the stored list cannot be decoded.
    VpnKeyList readVpnKeys();
    // Stores the changes made to the list since it was last read or written (keys added,
    // removed or changed), applied to the list as it is stored now, under the store's lock: a
    // key another process added or removed meanwhile stays added or removed.
    // After a write the list stored is storedKeys() (which may hold keys another process
    // added); a failure says why nothing was written.
    Result<> writeVpnKeys(const VpnKeyList& keys);
    // The key list as last read or written (new objects): what is stored, as far as this
    // reader knows; nothing before the list was first read or written.
    std::optional<VpnKeyList> storedKeys() const;
    // The same list, each key as its stored JSON text.
    const std::optional<std::vector<std::string>>& storedTexts() const { return base_; }
    // Where the key stands (from 1) in the list as last read or written; 0 when not there.
    int storedIndexOf(const VpnKey& key) const;

private:
    std::optional<std::vector<std::string>> base_;
};

} // namespace orvik
