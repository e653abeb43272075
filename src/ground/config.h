// The client's configuration values: service addresses, access codes, links, secrets and
// extra trusted certificate authorities. Defaults ship in config/defaults.json (built in);
// a JSON file named by the ORVIK_CONFIG environment variable overrides them member by member.
#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace orvik {

class Config {
public:
    // Loads the defaults and the override file, and adds the extra certificate authorities to
    // the process's default TLS configuration. Safe to call more than once.
    static void load();
    // Replaces values at run time (tests, command-line options); merged over what is loaded.
    static void set(const std::string& key, const nlohmann::json& value);

    static QString string(const std::string& key);
    static QStringList stringList(const std::string& key);
    static int integer(const std::string& key, int fallback = 0);
    static const nlohmann::json& value(const std::string& key);
    // Problems met while loading (unreadable override file, bad JSON, missing CA file).
    static QStringList loadErrors();

    // Every value as it is now, and back to such a copy (a test puts back what it changed).
    static nlohmann::json all();
    static void replaceAll(nlohmann::json values);

private:
    static nlohmann::json& values();
    static void applyCertificates();
};

} // namespace orvik
