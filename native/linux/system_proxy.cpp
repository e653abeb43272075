/*
 * Points the desktop's system proxy at a local listener and puts the earlier settings back, for
 * KDE (kreadconfig/kwriteconfig on kioslaverc) and GNOME (GIO in this process, or one gsettings
 * run per key). Each Desktop subclass knows its keys, the values that point at the listener and
 * how to read and write them; detect picks one from the running session and desktopNamed rebuilds
 * one from a recorded name. enable saves the settings it finds into a record file under the XDG
 * data folder before writing its own; disable writes the recorded ones back and removes the
 * record, or only switches the proxy off when there is none. Both hold one process-wide mutex so
 * the record and the settings change together.
 */
#include "system_proxy.h"

#include "gio_settings.h"
#include "library_log.h"
#include "tool_runner.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvikvpn::proxy {
namespace {

const char* const kNoSettings = "Error: this desktop has no system proxy settings";

// For GNOME the value is in the text form gsettings prints and accepts, quotes included for
// strings; for KDE it is the raw kioslaverc text.
struct Setting {
    std::string group;
    std::string key;
    std::string value;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::string name() const = 0;
    // The settings that make the desktop use the local listener, the switch last.
    virtual std::vector<Setting> ours() const = 0;
    // The setting that switches the proxy off.
    virtual Setting off() const = 0;
    virtual ToolResult read(const std::string& group, const std::string& key) const = 0;
    virtual ToolResult write(const Setting& setting) const = 0;
    // Whether readAll() costs about as much as one read().
    virtual bool readsAtOnce() const { return false; }
    // Reads the values of all these settings into them: "" or an error naming the key.
    virtual std::string readAll(std::vector<Setting>& settings) const {
        // Stops at the first key that cannot be read; keys read before it already hold their new
        // values.
        for (Setting& setting : settings) {
            ToolResult current = read(setting.group, setting.key);
            if (!current.ok())
                return setting.key + ": " + current.failure();
            setting.value = current.output;
        }
        return {};
    }
    // Writes all these settings: "" or an error naming the key.
    virtual std::string writeAll(const std::vector<Setting>& settings) const {
        // Writes in order and stops at the first failure; because ours() lists the switch last, a
        // failed host or port leaves the mode as it was.
        for (const Setting& setting : settings) {
            ToolResult written = write(setting);
            if (!written.ok())
                return setting.key + ": " + written.failure();
        }
        return {};
    }
    // Tells running programs that the settings changed, where the desktop needs that.
    virtual void announce() const {}
};

const char* const kGnomeProxy = "org.gnome.system.proxy";

// Order is kept, so readAll can copy the results back by index.
std::vector<gio::Value> gioValues(const std::vector<Setting>& settings) {
    std::vector<gio::Value> values;
    for (const Setting& setting : settings)
        values.push_back({setting.group, setting.key, setting.value});
    return values;
}

// GNOME's settings through GIO in this process (all keys in one change) where it loads, and
// through one gsettings process per key otherwise.
class Gnome : public Desktop {
public:
    explicit Gnome(bool inProcess) : inProcess_(inProcess) {}
    std::string name() const override { return "gnome"; }
    // mode comes last so that, written key by key, the proxy is only switched on once hosts and
    // ports are in place.
    std::vector<Setting> ours() const override {
        return {{"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
                {"org.gnome.system.proxy.http", "port", "12678"},
                {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
                {"org.gnome.system.proxy.https", "port", "12678"},
                {"org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
                {"org.gnome.system.proxy.socks", "port", "12678"},
                {"org.gnome.system.proxy", "mode", "'manual'"}};
    }
    Setting off() const override { return {"org.gnome.system.proxy", "mode", "'none'"}; }
    ToolResult read(const std::string& group, const std::string& key) const override {
        return runTool({"gsettings", "get", group, key});
    }
    ToolResult write(const Setting& setting) const override {
        return runTool({"gsettings", "set", setting.group, setting.key, setting.value});
    }
    bool readsAtOnce() const override { return inProcess_; }
    // Values are copied back only when the whole read succeeded; on failure settings are untouched
    // and the error is returned.
    std::string readAll(std::vector<Setting>& settings) const override {
        if (!inProcess_)
            return Desktop::readAll(settings);
        std::vector<gio::Value> values = gioValues(settings);
        std::string failure = gio::read(kGnomeProxy, values);
        for (std::size_t i = 0; failure.empty() && i < values.size(); ++i)
            settings[i].value = values[i].value;
        return failure;
    }
    std::string writeAll(const std::vector<Setting>& settings) const override {
        return inProcess_ ? gio::write(kGnomeProxy, gioValues(settings))
                          : Desktop::writeAll(settings);
    }

private:
    bool inProcess_;
};

class Kde : public Desktop {
public:
    Kde(std::string reader, std::string writer)
        : reader_(std::move(reader)), writer_(std::move(writer)) {}
    std::string name() const override { return "kde"; }
    std::vector<Setting> ours() const override {
        return {{"Proxy Settings", "httpProxy", "http://127.0.0.1 12678"},
                {"Proxy Settings", "httpsProxy", "http://127.0.0.1 12678"},
                {"Proxy Settings", "socksProxy", "socks://127.0.0.1 12678"},
                {"Proxy Settings", "ProxyType", "1"}};
    }
    Setting off() const override { return {"Proxy Settings", "ProxyType", "0"}; }
    ToolResult read(const std::string& group, const std::string& key) const override {
        return runTool({reader_, "--file", "kioslaverc", "--group", group, "--key", key});
    }
    ToolResult write(const Setting& setting) const override {
        // An empty value is written back by deleting the key instead of storing an empty entry.
        if (setting.value.empty())
            return runTool({writer_, "--file", "kioslaverc", "--group", setting.group, "--key",
                            setting.key, "--delete"});
        return runTool({writer_, "--file", "kioslaverc", "--group", setting.group, "--key",
                        setting.key, setting.value});
    }
    // The signal asks KIO to reread its configuration; without dbus-send it is skipped, and its
    // result is not looked at.
    void announce() const override {
        if (!findInPath("dbus-send").empty())
            runTool({"dbus-send", "--session", "--type=signal", "/KIO/Scheduler",
                     "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
    }

private:
    std::string reader_;
    std::string writer_;
};

// Prefers the version 6 tools, then 5; reader and writer of the same version must both be in PATH,
// else null.
std::unique_ptr<Desktop> kde() {
    for (const char* version : {"6", "5"}) {
        const std::string reader = std::string("kreadconfig") + version;
        const std::string writer = std::string("kwriteconfig") + version;
        if (!findInPath(reader).empty() && !findInPath(writer).empty())
            return std::make_unique<Kde>(reader, writer);
    }
    return nullptr;
}

// A session bus counts as present when its address variable is non-empty or a socket exists at
// $XDG_RUNTIME_DIR/bus.
bool hasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

// XDG_CURRENT_DESKTOP is a colon-separated list matched entry by entry: "KDE" or "ubuntu:KDE"
// match, "KDE-like" does not; an unset variable gives one empty entry and false.
bool isKdeSession() {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    std::string desktops = current ? current : "";
    std::size_t start = 0;
    while (start <= desktops.size()) {
        std::size_t end = desktops.find(':', start);
        if (end == std::string::npos)
            end = desktops.size();
        if (desktops.compare(start, end - start, "KDE") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The proxy settings of the running desktop, or nothing (with the reason in why).
std::unique_ptr<Desktop> detect(std::string& why) {
    // why keeps kNoSettings unless the settings turn out locked.
    why = kNoSettings;
    // A KDE session whose tools are missing falls through to the GNOME checks.
    if (isKdeSession()) {
        if (auto found = kde())
            return found;
    }
    // GNOME's settings need the session bus: without it gsettings would only change a copy
    // in its own memory.
    if (!hasSessionBus())
        return nullptr;
    if (gio::hasSchema(kGnomeProxy)) {
        if (!gio::isWritable(kGnomeProxy, "mode")) {
            why = "Error: the desktop's proxy settings are locked";
            return nullptr;
        }
        return std::make_unique<Gnome>(true);
    }
    if (findInPath("gsettings").empty())
        return nullptr;
    // Without the schema in this process, gsettings itself is asked; a failing run gives nothing
    // with kNoSettings, any output but "true" means locked.
    ToolResult writable = runTool({"gsettings", "writable", "org.gnome.system.proxy", "mode"});
    if (!writable.ok())
        return nullptr;
    if (writable.output != "true") {
        why = "Error: the desktop's proxy settings are locked";
        return nullptr;
    }
    return std::make_unique<Gnome>(false);
}

// Unlike detect, nothing here checks the session bus or writability; an unknown name gives null.
std::unique_ptr<Desktop> desktopNamed(const std::string& name) {
    if (name == "kde")
        return kde();
    if (name == "gnome" && gio::hasSchema(kGnomeProxy))
        return std::make_unique<Gnome>(true);
    if (name == "gnome" && !findInPath("gsettings").empty())
        return std::make_unique<Gnome>(false);
    return nullptr;
}

// Stored as a first line "desktop <name>" followed by one line per setting: group, tab, key, tab,
// value.
struct Record {
    std::string desktop;
    std::vector<Setting> settings;
};

// False when there is no path, no file or no "desktop " first line. Lines with fewer than two tabs
// are skipped, and the value is the rest of the line, tabs included. Settings are appended to what
// record already holds.
bool readRecord(Record& record) {
    const std::string path = recordPath();
    if (path.empty())
        return false;
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    if (!std::getline(in, line) || line.rfind("desktop ", 0) != 0)
        return false;
    record.desktop = line.substr(8);
    while (std::getline(in, line)) {
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos)
            continue;
        record.settings.push_back({line.substr(0, first),
                                   line.substr(first + 1, second - first - 1),
                                   line.substr(second + 1)});
    }
    return true;
}

std::string makeDirectories(const std::string& dir) {
    // Creates each ancestor with mode 0700, accepting EEXIST: "/home/u/.local/share/OrvikVPN"
    // makes "/home", "/home/u" and so on. The search starts at 1 to skip the leading slash, and
    // ends after the full path once no slash is left.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return part + ": " + std::strerror(errno);
        if (slash == std::string::npos)
            return {};
    }
}

std::string writeRecord(const Record& record) {
    const std::string path = recordPath();
    if (path.empty())
        return "no folder for the proxy record (HOME is not set)";
    std::string failure = makeDirectories(path.substr(0, path.rfind('/')));
    if (!failure.empty())
        return failure;
    // The format is line-based, so a value with a newline would split the record; enable refuses
    // such values before writing.
    std::string text = "desktop " + record.desktop + "\n";
    for (const Setting& setting : record.settings)
        text += setting.group + "\t" + setting.key + "\t" + setting.value + "\n";
    // Written to a ".new" file, synced, then renamed over the record, so a reader sees either the
    // old or the whole new record; O_NOFOLLOW refuses a symlink at the temporary path.
    const std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return temporary + ": " + std::strerror(errno);
    const bool written =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // errno is saved before close can change it; when only rename fails, rename's errno is
    // reported.
    const int code = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return path + ": " + std::strerror(written ? errno : code);
    }
    return {};
}

// Whether the desktop's settings are the ones that point at the local listener.
bool pointsAtListener(const Desktop& desktop, std::string& failure) {
    const std::vector<Setting> ours = desktop.ours();
    if (desktop.readsAtOnce()) {
        std::vector<Setting> current = ours;
        const std::string unread = desktop.readAll(current);
        if (!unread.empty()) {
            failure = "cannot read " + unread;
            return false;
        }
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (current[i].value != ours[i].value)
                return false;
        }
        return true;
    }
    // One tool run per key: stop at the first that differs.
    for (const Setting& setting : ours) {
        ToolResult current = desktop.read(setting.group, setting.key);
        if (!current.ok()) {
            failure = "cannot read " + setting.key + ": " + current.failure();
            return false;
        }
        if (current.output != setting.value)
            return false;
    }
    return true;
}

// Writes back the recorded settings (only keys this library changes) and drops the record.
std::string restore(const Desktop& desktop, const Record& record) {
    std::vector<Setting> known = desktop.ours();
    std::vector<Setting> wanted;
    for (const Setting& setting : record.settings) {
        bool allowed = setting.value.size() <= 1024;
        bool listed = false;
        for (const Setting& ours : known)
            listed = listed || (ours.group == setting.group && ours.key == setting.key);
        if (!allowed || !listed) {
            libraryLog("System proxy: skipping an unexpected recorded setting");
            continue;
        }
        wanted.push_back(setting);
    }
    const std::string failure = desktop.writeAll(wanted);
    if (!failure.empty())
        return "cannot restore " + failure;
    desktop.announce();
    unlink(recordPath().c_str());
    return {};
}

} // namespace

std::string recordPath() {
    // XDG_DATA_HOME when absolute, else HOME/.local/share when HOME is absolute; otherwise "",
    // which callers take as no record.
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string dir = data && *data == '/'   ? std::string(data)
                      : home && *home == '/' ? std::string(home) + "/.local/share"
                                             : std::string();
    return dir.empty() ? dir : dir + "/OrvikVPN/system-proxy.state";
}

// True when the record file can be read and begins with its desktop line.
bool hasRecord() {
    Record record;
    return readRecord(record);
}

// enable() and disable() may be called from several threads of the client: one at a time, so
// that the record and the settings stay in step.
static std::mutex& switchLock() {
    // Function-local static, so its construction on first use is thread-safe.
    static std::mutex lock;
    return lock;
}

std::string enable() {
    const std::lock_guard<std::mutex> locked(switchLock());
    std::string why;
    std::unique_ptr<Desktop> desktop = detect(why);
    if (!desktop)
        return why;
    Record record;
    // A record left by another desktop is restored and cleared before this desktop's settings are
    // recorded.
    if (readRecord(record) && record.desktop != desktop->name()) {
        // Left by a session of another desktop: put that one back first.
        std::unique_ptr<Desktop> other = desktopNamed(record.desktop);
        std::string failure = other ? restore(*other, record) : "its tools are missing";
        if (!failure.empty())
            return "Error: the earlier proxy settings of " + record.desktop +
                   " cannot be restored: " + failure;
        record = {};
    }
    // An existing record of this desktop is kept, so enabling twice still remembers the settings
    // from before the first enable.
    if (record.desktop.empty()) {
        // Keep what is there now, to put it back later.
        std::string failure;
        // Already pointing at the listener with no record: only the switch-off is recorded, so
        // disable turns the proxy off instead of writing the listener values back.
        if (pointsAtListener(*desktop, failure)) {
            record.settings = {desktop->off()};
        } else if (!failure.empty()) {
            return "Error: " + failure;
        } else {
            record.settings = desktop->ours();
            failure = desktop->readAll(record.settings);
            if (!failure.empty())
                return "Error: cannot read " + failure;
            for (const Setting& setting : record.settings) {
                if (setting.value.find('\n') != std::string::npos)
                    return "Error: cannot read " + setting.key + ": a value of several lines";
            }
        }
        record.desktop = desktop->name();
        failure = writeRecord(record);
        if (!failure.empty())
            return "Error: cannot keep the previous proxy settings: " + failure;
    }
    // After writing, the values are read again; any failure restores the recorded settings, which
    // also removes the record.
    std::string failure = desktop->writeAll(desktop->ours());
    if (!failure.empty())
        failure = "cannot set " + failure;
    // A re-read that differs without a read error counts as the desktop not keeping the values.
    if (failure.empty() && !pointsAtListener(*desktop, failure) && failure.empty())
        failure = "the desktop did not keep the proxy settings";
    if (!failure.empty()) {
        std::string undo = restore(*desktop, record);
        if (!undo.empty())
            libraryLog("System proxy: " + undo);
        return "Error: " + failure;
    }
    desktop->announce();
    libraryLog("System proxy set (" + desktop->name() + ")");
    // Success is the word "success", not an empty text.
    return "success";
}

std::string disable() {
    const std::lock_guard<std::mutex> locked(switchLock());
    Record record;
    if (readRecord(record)) {
        std::unique_ptr<Desktop> desktop = desktopNamed(record.desktop);
        if (!desktop)
            return "Error: the proxy settings of " + record.desktop +
                   " cannot be restored: its tools are missing";
        std::string failure = restore(*desktop, record);
        if (!failure.empty())
            return "Error: " + failure;
        libraryLog("System proxy restored (" + desktop->name() + ")");
        return "success";
    }
    // Without a record, the proxy is switched off only when it points at the listener; any other
    // proxy setting is left alone.
    std::string why;
    std::unique_ptr<Desktop> desktop = detect(why);
    if (!desktop)
        return why;
    std::string failure;
    if (pointsAtListener(*desktop, failure)) {
        const std::string written = desktop->writeAll({desktop->off()});
        if (!written.empty())
            return "Error: cannot switch the proxy off: " + written;
        desktop->announce();
        libraryLog("System proxy switched off (" + desktop->name() + ")");
    } else if (!failure.empty()) {
        return "Error: " + failure;
    }
    return "success";
}

} // namespace orvikvpn::proxy
