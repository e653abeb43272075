#include "keys/link_scan.h"

namespace orvik::linkscan {
namespace {

bool isBreak(QChar c) {
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0x2028) ||
           c == QChar(0x2029);
}

// Position of the first character at or after from that satisfies test, or -1.
template <typename Test>
qsizetype findFrom(const QString& text, qsizetype from, Test test) {
    for (qsizetype i = from; i < text.size(); ++i)
        if (test(text[i]))
            return i;
    return -1;
}

} // namespace

std::optional<QString> lazyBetween(const QString& text, QStringView before, QStringView ends) {
    if (before.isEmpty())
        return std::nullopt;
    // The next end character and the next line break at or after the candidate start; both
    // only move forward, so the whole walk reads the text a bounded number of times.
    qsizetype nextEnd = -2;
    qsizetype nextBreak = -2;
    for (qsizetype at = text.indexOf(before); at >= 0; at = text.indexOf(before, at + 1)) {
        const qsizetype start = at + before.size();
        if (nextEnd == -2 || (nextEnd >= 0 && nextEnd < start))
            nextEnd = findFrom(text, start, [&](QChar c) { return ends.contains(c); });
        if (nextEnd < 0)
            return std::nullopt; // no end character anywhere further on
        if (nextBreak == -2 || (nextBreak >= 0 && nextBreak < start))
            nextBreak = findFrom(text, start, isBreak);
        if (nextBreak < 0 || nextEnd < nextBreak)
            return text.mid(start, nextEnd - start);
    }
    return std::nullopt;
}

QStringList vlessLinks(const QString& text) {
    static const QString scheme = QStringLiteral("vless://");
    QStringList links;
    qsizetype lineStart = 0;
    while (lineStart <= text.size()) {
        qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
        if (lineEnd < 0)
            lineEnd = text.size();
        // A match runs to the line's end, so it starts after the line's last other break.
        qsizetype from = lineStart;
        for (qsizetype i = lineEnd - 1; i >= lineStart; --i) {
            if (isBreak(text[i])) {
                from = i + 1;
                break;
            }
        }
        const qsizetype at = QStringView(text).mid(from, lineEnd - from).indexOf(scheme);
        if (at >= 0)
            links << text.mid(from + at, lineEnd - from - at);
        lineStart = lineEnd + 1;
    }
    return links;
}

} // namespace orvik::linkscan
