/*
 * Scores how alike two texts are from 0 to 100, after turning each QString into a sequence of code
 * points. The plain ratio is twice the longest common subsequence over the summed lengths. The
 * partial ratio lays the shorter text over windows of the longer one, placed at the unchanged runs
 * of a Levenshtein edit path. The token variants split on Unicode white space, rearrange the words
 * and pass them to either score. The weighted ratio lower-cases both texts and takes the best of
 * these, scaled down as the lengths drift apart.
 */
#include "latency/fuzzy_ratio.h"

#include <QChar>
#include <QList>
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace orvik::fuzzy {
namespace {

using Text = std::u32string;

// Each UTF-16 surrogate pair becomes one code point, so lengths and comparisons below count
// characters, not UTF-16 units.
Text toText(const QString& s) {
    const QList<uint> ucs4 = s.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

// Every integer score passes through here: 66.5 gives 67 and 66.49 gives 66.
int roundHalfUp(double value) {
    return static_cast<int>(std::floor(value + 0.5));
}

// Length of the longest common subsequence.
std::size_t commonSubsequence(const Text& a, const Text& b) {
    // One row of the usual table, reused for each character of a; diagonal carries the previous
    // row's value at j − 1 before it is overwritten. Example: "abc" against "ac" ends with row 0,
    // 1, 2 and returns 2.
    std::vector<std::size_t> row(b.size() + 1, 0);
    for (char32_t ca : a) {
        std::size_t diagonal = 0;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = ca == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row[b.size()];
}

// (length sum − distance) / length sum, with a substitution costing two edits: the share of
// characters that the longest common subsequence covers.
double similarity(const Text& a, const Text& b) {
    // Example: "kitten" and "sitting" share "ittn", giving 8 / 13 ≈ 0.615, a ratio of 62.
    const std::size_t sum = a.size() + b.size();
    if (sum == 0)
        return 1.0;
    return static_cast<double>(2 * commonSubsequence(a, b)) / static_cast<double>(sum);
}

int ratioOf(const Text& a, const Text& b) {
    // Equal texts, two empty ones included, return 100 before the empty check could give 0; one
    // empty side alone gives 0.
    if (a == b)
        return 100;
    if (a.empty() || b.empty())
        return 0;
    return roundHalfUp(100.0 * similarity(a, b));
}

// Only where an unchanged run starts in the source (shorter) and target (longer) text;
// partialRatioOf needs just the offset between the two starts, so no length is kept.
struct Block {
    std::size_t sourceStart;
    std::size_t targetStart;
};

// Where the two texts run alike along one cheapest edit path (plain Levenshtein, one edit per
// substitution) from source to target; the path is traced back from the end, keeping the
// direction of a run of insertions or deletions while it stays cheapest. The last block is
// (source length, target length).
std::vector<Block> matchingBlocks(const Text& source, const Text& target) {
    // Common ends take part in no edit.
    std::size_t prefix = 0;
    while (prefix < source.size() && prefix < target.size() && source[prefix] == target[prefix])
        ++prefix;
    std::size_t suffix = 0;
    // Bounded by what the prefix left, so no character is counted by both scans, and rows and
    // columns below stay at least 1.
    while (suffix < source.size() - prefix && suffix < target.size() - prefix &&
           source[source.size() - 1 - suffix] == target[target.size() - 1 - suffix])
        ++suffix;
    const std::size_t rows = source.size() - prefix - suffix + 1;
    const std::size_t columns = target.size() - prefix - suffix + 1;
    const auto s = [&](std::size_t i) { return source[prefix + i]; };
    const auto t = [&](std::size_t j) { return target[prefix + j]; };

    // cost at (i, j) is the edit distance between the first i and first j characters of the
    // trimmed middles, stored row by row; row 0 and column 0 are pure insertions or deletions.
    std::vector<std::size_t> cost(rows * columns);
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
        return cost[i * columns + j];
    };
    for (std::size_t j = 0; j < columns; ++j)
        at(0, j) = j;
    for (std::size_t i = 1; i < rows; ++i) {
        at(i, 0) = i;
        for (std::size_t j = 1; j < columns; ++j)
            at(i, j) = std::min({at(i - 1, j - 1) + (s(i - 1) != t(j - 1) ? 1U : 0U),
                                 at(i, j - 1) + 1, at(i - 1, j) + 1});
    }

    // Edits from the end to the start: positions in the source and target where each applies.
    enum class Edit { insert, remove, replace };
    struct Op {
        Edit edit;
        std::size_t sourcePos;
        std::size_t targetPos;
    };
    std::vector<Op> ops;
    std::size_t i = rows - 1;
    std::size_t j = columns - 1;
    int direction = 0; // -1: inserting, 1: deleting
    // Order of preference at each cell: continue the current run, then a free match, then a
    // substitution, then a new insertion, else a deletion. Positions are recorded after stepping
    // back, so they index the characters each edit touches.
    while (i || j) {
        const std::size_t here = at(i, j);
        if (direction < 0 && j && here == at(i, j - 1) + 1) {
            --j;
            ops.push_back({Edit::insert, i + prefix, j + prefix});
            continue;
        }
        if (direction > 0 && i && here == at(i - 1, j) + 1) {
            --i;
            ops.push_back({Edit::remove, i + prefix, j + prefix});
            continue;
        }
        if (i && j && here == at(i - 1, j - 1) && s(i - 1) == t(j - 1)) {
            --i;
            --j;
            direction = 0;
            continue;
        }
        if (i && j && here == at(i - 1, j - 1) + 1) {
            --i;
            --j;
            ops.push_back({Edit::replace, i + prefix, j + prefix});
            direction = 0;
            continue;
        }
        if (direction == 0 && j && here == at(i, j - 1) + 1) {
            --j;
            ops.push_back({Edit::insert, i + prefix, j + prefix});
            direction = -1;
            continue;
        }
        // The cost matrix always leaves this step when none of the above applies.
        --i;
        ops.push_back({Edit::remove, i + prefix, j + prefix});
        direction = 1;
    }
    // Reversed so positions rise, which the gap test below relies on.
    std::reverse(ops.begin(), ops.end());

    std::vector<Block> blocks;
    std::size_t sourcePos = 0;
    std::size_t targetPos = 0;
    for (const Op& op : ops) {
        // A gap between the running position and the next edit means characters were left alone
        // there, so an unchanged run starts. For "abc" in "xxabcx" the inserts at (0,0) and (0,1)
        // leave no gap; the insert at (3,5) finds the position at (0,2), which becomes a block.
        if (sourcePos < op.sourcePos || targetPos < op.targetPos) {
            blocks.push_back({sourcePos, targetPos});
            sourcePos = op.sourcePos;
            targetPos = op.targetPos;
        }
        if (op.edit != Edit::insert)
            ++sourcePos;
        if (op.edit != Edit::remove)
            ++targetPos;
    }
    // An unchanged tail after the last edit, or the whole text when there are no edits, forms the
    // last run.
    if (sourcePos < source.size() || targetPos < target.size())
        blocks.push_back({sourcePos, targetPos});
    blocks.push_back({source.size(), target.size()});
    return blocks;
}

int partialRatioOf(const Text& a, const Text& b) {
    if (a == b)
        return 100;
    if (a.empty() || b.empty())
        return 0;
    const Text& shorter = a.size() <= b.size() ? a : b;
    const Text& longer = a.size() <= b.size() ? b : a;
    double best = 0.0;
    for (const Block& block : matchingBlocks(shorter, longer)) {
        // Lines the block's source start up with its target start; a target start left of the
        // source start clamps to 0. Block (0,2) above gives window "abc" and a score of 1, so the
        // result is 100. The closing block (3,6) gives the final window.
        const std::size_t start =
            block.targetStart > block.sourceStart ? block.targetStart - block.sourceStart : 0;
        // The min keeps the start in range; near the end substr returns fewer than shorter.size()
        // characters.
        const Text window = longer.substr(std::min(start, longer.size()), shorter.size());
        const double score = similarity(shorter, window);
        // The first window above 0.995 answers 100 at once; otherwise the best window is rounded.
        if (score > 0.995)
            return 100;
        best = std::max(best, score);
    }
    return roundHalfUp(100.0 * best);
}

bool isSpace(char32_t c) {
    return QChar::isSpace(c);
}

// Runs of white space and leading or trailing white space produce no empty words.
std::vector<Text> words(const Text& s) {
    std::vector<Text> list;
    Text word;
    for (char32_t c : s) {
        if (isSpace(c)) {
            if (!word.empty())
                list.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        list.push_back(word);
    return list;
}

template <typename Words>
Text joined(const Words& list) {
    Text out;
    bool first = true;
    for (const Text& word : list) {
        if (!first)
            out += U' ';
        out += word;
        first = false;
    }
    return out;
}

Text trimmed(const Text& s) {
    std::size_t start = 0;
    std::size_t end = s.size();
    while (start < end && isSpace(s[start]))
        ++start;
    while (end > start && isSpace(s[end - 1]))
        --end;
    return s.substr(start, end - start);
}

Text sortedWords(const Text& s) {
    auto list = words(s);
    // Code point order is case-sensitive: "b A a" becomes "A a b".
    std::sort(list.begin(), list.end());
    return trimmed(joined(list));
}

int tokenSortOf(const Text& a, const Text& b, bool partial) {
    const Text sortedA = sortedWords(a);
    const Text sortedB = sortedWords(b);
    return partial ? partialRatioOf(sortedA, sortedB) : ratioOf(sortedA, sortedB);
}

int tokenSetOf(const Text& a, const Text& b, bool partial) {
    // These checks see the raw texts, so "a b" and "a  b" pass them and still reach 100 through
    // the word sets.
    if (a == b)
        return 100;
    if (a.empty() || b.empty())
        return 0;
    const auto wordsA = words(a);
    const auto wordsB = words(b);
    // Sets drop repeated words and keep code point order, which set_intersection and
    // set_difference need.
    const std::set<Text> setA(wordsA.begin(), wordsA.end());
    const std::set<Text> setB(wordsB.begin(), wordsB.end());
    std::vector<Text> shared;
    std::vector<Text> onlyA;
    std::vector<Text> onlyB;
    std::set_intersection(setA.begin(), setA.end(), setB.begin(), setB.end(),
                          std::back_inserter(shared));
    std::set_difference(setA.begin(), setA.end(), setB.begin(), setB.end(),
                        std::back_inserter(onlyA));
    std::set_difference(setB.begin(), setB.end(), setA.begin(), setA.end(),
                        std::back_inserter(onlyB));
    const Text sharedText = joined(shared);
    // The trim removes the leading space when nothing is shared. Example: "new york city" and
    // "york new" give shared "new york", combinedA "new york city" and combinedB "new york", and
    // shared against combinedB scores 100. Two texts of white space only leave all three empty and
    // score 100.
    const Text combinedA = trimmed(sharedText + U' ' + joined(onlyA));
    const Text combinedB = trimmed(sharedText + U' ' + joined(onlyB));
    const Text sharedTrimmed = trimmed(sharedText);
    const auto score = [partial](const Text& x, const Text& y) {
        return partial ? partialRatioOf(x, y) : ratioOf(x, y);
    };
    return std::max({score(sharedTrimmed, combinedA), score(sharedTrimmed, combinedB),
                     score(combinedA, combinedB)});
}

} // namespace

int ratio(const QString& a, const QString& b) {
    return ratioOf(toText(a), toText(b));
}

int partialRatio(const QString& a, const QString& b) {
    return partialRatioOf(toText(a), toText(b));
}

int tokenSortRatio(const QString& a, const QString& b) {
    return tokenSortOf(toText(a), toText(b), false);
}

int partialTokenSortRatio(const QString& a, const QString& b) {
    return tokenSortOf(toText(a), toText(b), true);
}

int tokenSetRatio(const QString& a, const QString& b) {
    return tokenSetOf(toText(a), toText(b), false);
}

int partialTokenSetRatio(const QString& a, const QString& b) {
    return tokenSetOf(toText(a), toText(b), true);
}

int weightedRatio(const QString& first, const QString& second) {
    // Lower-cased before conversion, so case differences never lower any score below.
    const Text a = toText(first.toLower());
    const Text b = toText(second.toLower());
    if (a.empty() || b.empty())
        return 0;
    const double base = ratioOf(a, b);
    // Longer length over shorter, at least 1: 4 and 10 characters give 2.5.
    const double lengthRatio = static_cast<double>(std::max(a.size(), b.size())) /
                               static_cast<double>(std::min(a.size(), b.size()));
    constexpr double unbaseScale = 0.95;
    // Similar lengths use only whole-text scores, the token ones scaled by 0.95; a ratio of
    // exactly 1.5 takes the partial branch.
    if (lengthRatio < 1.5) {
        const double sorted = tokenSortOf(a, b, false) * unbaseScale;
        const double set = tokenSetOf(a, b, false) * unbaseScale;
        return roundHalfUp(std::max({base, sorted, set}));
    }
    // Lengths over 8 times apart scale partial scores by 0.6, otherwise 0.9. With 4 and 10
    // characters and a perfect partial match, partial gives 90 and partial token sort 100 × 0.95 ×
    // 0.9 = 85.5.
    const double partialScale = lengthRatio > 8 ? 0.6 : 0.9;
    const double partial = partialRatioOf(a, b) * partialScale;
    const double sorted = tokenSortOf(a, b, true) * unbaseScale * partialScale;
    const double set = tokenSetOf(a, b, true) * unbaseScale * partialScale;
    // Scaled scores keep their fractions until this single rounding.
    return roundHalfUp(std::max({base, partial, sorted, set}));
}

} // namespace orvik::fuzzy
