// Linear-time matchers for the link expressions, with the expressions' exact first-match
// results. A backtracking engine needs time quadratic in the line's length for them (a line
// full of "sni=" with no "&" after it), and a subscription line can be megabytes long.
// "Line break" follows ECMAScript's ".": line feed, carriage return, U+2028 and U+2029.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

namespace orvik::linkscan {

// The first match of "(?<=before)(.*?)(?=[ends])": the text from just after an occurrence of
// before up to the next character of ends, on one line; nothing when there is none.
std::optional<QString> lazyBetween(const QString& text, QStringView before, QStringView ends);

// Every match, in order, of "vless://.*?(?=\n|$)" ("$": the end of the text only): from
// "vless://" to the next line feed or the end, with no other line break between.
QStringList vlessLinks(const QString& text);

} // namespace orvik::linkscan
