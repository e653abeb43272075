/*
 * Checks decoded backend answers and copies what they carry into the caller's types, throwing
 * std::runtime_error with a short reason on any shape it does not accept. The version reader
 * compares the published Windows version with the client's own and, when they differ, reports the
 * link or why it cannot be used. The allowed-addresses reader fills two lists through one shared
 * list helper.
 */
#include "backend/backend_answers.h"

#include "ground/bounded_json.h"

#include <stdexcept>

namespace orvik {
namespace {

// An empty list appends nothing and does not throw; a missing or non-list member throws before
// anything is appended.
void appendTexts(const nlohmann::ordered_json& object, const char* member, QStringList& target) {
    const auto it = object.find(member);
    if (it == object.end())
        throw std::runtime_error(std::string("no member \"") + member + "\"");
    if (!it->is_array())
        throw std::runtime_error(std::string("member \"") + member + "\" is not a list");
    for (const auto& element : *it) {
        if (!element.is_string())
            throw std::runtime_error(std::string("an element of \"") + member +
                                     "\" is not a text: " + jsonForLog(element).toStdString());
        target << QString::fromStdString(element.get<std::string>());
    }
}

} // namespace

std::optional<NewVersion> readVersionAnswer(const nlohmann::ordered_json& data,
                                            const std::string& ownVersion) {
    if (!data.is_object())
        throw std::runtime_error("the answer is not a JSON object");
    const auto version = data.find("windows_version");
    // A missing or non-text version counts as different from the client's own, so a new version is
    // reported.
    if (version != data.end() && version->is_string() && version->get<std::string>() == ownVersion)
        return std::nullopt;
    NewVersion found;
    const auto link = data.find("windows_link");
    if (link != data.end() && link->is_string())
        found.windowsLink = QString::fromStdString(link->get<std::string>());
    else if (link != data.end() && !link->is_null())
        found.linkError =
            "\"windows_link\" is neither text nor null: " + jsonForLog(*link).toStdString();
    return found;
}

void readAllowedAnswer(const nlohmann::ordered_json& data, QStringList& domains, QStringList& ips) {
    if (!data.is_object())
        throw std::runtime_error("the answer is not a JSON object");
    // Domains are read first, so when "IPs" is bad the domains are already appended.
    appendTexts(data, "domains", domains);
    appendTexts(data, "IPs", ips);
}

} // namespace orvik
