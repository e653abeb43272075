// Fuzzy similarity of two texts, 0 to 100, as the location search ranks locations: the usual
// ratios of fuzzy string matching (Levenshtein ratio, partial ratio, token sort and token set
// ratios) combined into one weighted ratio. Texts are compared by Unicode code point; every
// rounding goes to the nearest integer with halves upward.
#pragma once

#include <QString>

namespace orvik::fuzzy {

// Levenshtein similarity (a substitution counts as two edits); two empty texts: 100.
int ratio(const QString& a, const QString& b);
// The ratio of the shorter text against the best-matching part of the longer one.
int partialRatio(const QString& a, const QString& b);
// Ratio (or partial ratio) of the texts with their words sorted.
int tokenSortRatio(const QString& a, const QString& b);
int partialTokenSortRatio(const QString& a, const QString& b);
// Ratio (or partial ratio) of the shared words against each side's shared plus own words.
int tokenSetRatio(const QString& a, const QString& b);
int partialTokenSetRatio(const QString& a, const QString& b);

// The weighted ratio of the two texts, lower-cased; 0 when either is empty.
int weightedRatio(const QString& a, const QString& b);

} // namespace orvik::fuzzy
