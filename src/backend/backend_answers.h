// What the client reads from the backend's answers (status 200), apart from the requests: each
// reader throws std::runtime_error with a short reason when the answer is not as expected.
#pragma once

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvik {

// The version answer: nothing when the published version is the client's own, else the
// installer's link (none when "windows_link" is null or missing), or why the link cannot be
// read (the new version is still there).
struct NewVersion {
    std::optional<QString> windowsLink;
    std::optional<std::string> linkError;
};
std::optional<NewVersion> readVersionAnswer(const nlohmann::ordered_json& data,
                                            const std::string& ownVersion);

// The allowed-addresses answer: its "domains" and "IPs" texts, appended to the lists in order
// (what was appended before a failure stays).
void readAllowedAnswer(const nlohmann::ordered_json& data, QStringList& domains, QStringList& ips);

} // namespace orvik
