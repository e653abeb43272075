// JSON from outside (servers' answers) read so that no input can drive a recursion: the parser
// keeps a stack of its own, but copying, comparing, printing and freeing a value recurse once
// per level of nesting, so a text nested deeper than kMaxJsonDepth is not parsed at all.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <string_view>

namespace orvik {

// Far beyond any answer the service sends (two or three levels).
inline constexpr int kMaxJsonDepth = 64;
// The most of an outside answer that one log line shows.
inline constexpr qsizetype kLogAnswerMost = 2048;

// True when the JSON text nests arrays and objects deeper than limit; a linear scan that skips
// strings (with their escapes).
inline bool jsonDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

// The parsed text, or a discarded value when it is not JSON or nests deeper than kMaxJsonDepth.
template <class Json = nlohmann::ordered_json>
Json parseOutsideJson(std::string_view text) {
    if (jsonDeeperThan(text, kMaxJsonDepth))
        return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

// An outside text as a log line shows it: at most kLogAnswerMost characters, then how long the
// whole was.
inline QString cutForLog(const QString& text) {
    if (text.size() <= kLogAnswerMost)
        return text;
    qsizetype end = kLogAnswerMost;
    if (text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QStringLiteral("... (%1 characters in all)").arg(text.size());
}

// A value of an outside answer (parsed with parseOutsideJson, so of bounded depth) as a log
// line or an error text shows it.
template <class Json>
QString jsonForLog(const Json& value) {
    return cutForLog(
        QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

} // namespace orvik
