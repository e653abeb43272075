#!/usr/bin/python3
"""Writes tests/unit/fuzzy_ratio_table.inc: the expected weighted ratios and search orders of the
location search, computed with fuzzywuzzy (Debian: python3-fuzzywuzzy python3-levenshtein).

The client lower-cases both texts and compares them as they are (no removal of punctuation or
non-ASCII letters), so WRatio runs with full_process=False on lower-cased texts. The client
rounds halves upward where Python's round() goes to the even neighbour; the reference is given
the same rounding. The tests do not need Python; run this only to change the table.
"""
import math
import os
import sys

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from fuzzywuzzy import fuzz, utils  # noqa: E402

utils.intr = lambda n: int(math.floor(n + 0.5))

# Location titles as the client makes them from a link's fragment: the country's English name,
# and its number when the fragment has one; a link with no recognised country keeps its text.
TITLES = [
    "Germany 1", "Netherlands 2", "Georgia 3", "Germany 2", "USA 1", "USA 2", "United Kingdom",
    "Hong Kong", "Finland", "Sweden", "Japan 1", "Kazakhstan", "Latvia", "Estonia", "Poland",
    "Turkey 4", "Switzerland", "Spain 2", "Austria", "France 1", "Singapore", "Canada",
    "Czech Republic", "New Zealand", "South Korea", "UAE", "San Marino", "Moldova", "Serbia",
    "Armenia", "Norway", "Italy", "Германия 5", "Fast server",
]

QUERIES = [
    "ger", "germ", "germany 2", "neth", "nl", "usa", "uk", "united", "king", "hong kong",
    "kong hong", "fin", "swe", "jap", "kaz", "land", "spain 2", "lat", "est", "pol", "tur",
    "switz", "a", "1", "2 germany", "new", "korea south", "repub", "san", "герм", "server",
    "mold", "xyz", "  ", "Germany 1",
]


def score(query, title):
    return fuzz.WRatio(query.lower(), title.lower(), full_process=False)


def order(query, titles):
    # Descending score; equal scores in the reverse of the previous order.
    ranked = sorted(range(len(titles)), key=lambda i: score(query, titles[i]))
    return [titles[i] for i in reversed(ranked)]


def c_text(text):
    # Non-ASCII as UTF-8 escapes; a hex digit after an escape starts a new literal.
    out = '"'
    escaped = False
    for c in text:
        if c.isascii() and c not in '"\\':
            if escaped and c in "0123456789abcdefABCDEF":
                out += '" "'
            out += c
            escaped = False
        else:
            out += "".join("\\x%02x" % b for b in c.encode())
            escaped = True
    return out + '"'


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = [
        "// Written by scripts/fuzzy-ratio-table.py from fuzzywuzzy's WRatio; do not edit.",
        "// clang-format off",
        "static const char* const kFuzzyTitles[] = {",
    ]
    out += ["    %s," % c_text(t) for t in TITLES]
    out += ["};", "", "struct FuzzyScore { const char* query; const char* title; int score; };",
            "static const FuzzyScore kFuzzyScores[] = {"]
    for q in QUERIES:
        for t in TITLES:
            out.append("    {%s, %s, %d}," % (c_text(q), c_text(t), score(q, t)))
    out += ["};", "", "// Each query with the titles in the order the search leaves them.",
            "struct FuzzyOrder { const char* query; const char* titles[%d]; };" % len(TITLES),
            "static const FuzzyOrder kFuzzyOrders[] = {"]
    for q in QUERIES:
        out.append("    {%s, {%s}}," % (c_text(q), ", ".join(c_text(t) for t in order(q, TITLES))))
    out += ["};", "// clang-format on", ""]
    path = os.path.join(root, "tests", "unit", "fuzzy_ratio_table.inc")
    with open(path, "w") as f:
        f.write("\n".join(out))
    print("wrote", path)


if __name__ == "__main__":
    main()
