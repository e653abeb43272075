#include "store/key_merge.h"

#include <nlohmann/json.hpp>

#include <set>

namespace orvik {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kAdded = -1;

struct Identity {
    std::string access;
    std::string title;
};

Identity identityOf(const std::string& text) {
    const Json object = Json::parse(text, nullptr, false);
    Identity identity;
    if (!object.is_object())
        return identity;
    if (const auto it = object.find("access"); it != object.end() && it->is_string())
        identity.access = it->get<std::string>();
    if (const auto it = object.find("title"); it != object.end() && it->is_string())
        identity.title = it->get<std::string>();
    return identity;
}

// How one side's list stands to the base list.
struct Relation {
    // For each base key: its place in the side's list, or kAdded when the side removed it.
    std::vector<int> place;
    // For each key of the side's list: the base key it is (changed or not), or kAdded.
    std::vector<int> origin;
};

Relation relate(const std::vector<std::string>& base, const std::vector<std::string>& side) {
    const size_t n = base.size();
    const size_t m = side.size();
    Relation relation{std::vector<int>(n, kAdded), std::vector<int>(m, kAdded)};
    // The longest common subsequence of the two lists: the keys that stayed as they were.
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = base[i] == side[j] ? common[i + 1][j + 1] + 1
                                              : std::max(common[i + 1][j], common[i][j + 1]);
    std::vector<std::pair<size_t, size_t>> kept;
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (base[i] == side[j]) {
            kept.emplace_back(i, j);
            ++i;
            ++j;
        } else if (common[i + 1][j] >= common[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    kept.emplace_back(n, m); // the end closes the last gap
    // Between two kept keys: a base key and a side key with the same access string (else the
    // same title) are one key, changed.
    size_t fromBase = 0;
    size_t fromSide = 0;
    for (const auto& [toBase, toSide] : kept) {
        std::vector<Identity> baseIds;
        std::vector<Identity> sideIds;
        for (size_t i = fromBase; i < toBase; ++i)
            baseIds.push_back(identityOf(base[i]));
        for (size_t j = fromSide; j < toSide; ++j)
            sideIds.push_back(identityOf(side[j]));
        for (const auto member : {&Identity::access, &Identity::title})
            for (size_t i = fromBase; i < toBase; ++i) {
                const std::string& wanted = baseIds[i - fromBase].*member;
                if (relation.place[i] != kAdded || wanted.empty())
                    continue;
                for (size_t j = fromSide; j < toSide; ++j)
                    if (relation.origin[j] == kAdded && sideIds[j - fromSide].*member == wanted) {
                        relation.place[i] = int(j);
                        relation.origin[j] = int(i);
                        break;
                    }
            }
        if (toBase < n) {
            relation.place[toBase] = int(toSide);
            relation.origin[toSide] = int(toBase);
        }
        fromBase = toBase + 1;
        fromSide = toSide + 1;
    }
    return relation;
}

// Where each added key of a side stands: before the base key of the next key of that side that
// has one (the end of the list when none does).
std::vector<size_t> anchors(const Relation& relation, size_t baseSize) {
    std::vector<size_t> at(relation.origin.size(), baseSize);
    size_t next = baseSize;
    for (size_t j = relation.origin.size(); j-- > 0;) {
        if (relation.origin[j] != kAdded)
            next = size_t(relation.origin[j]);
        else
            at[j] = next;
    }
    return at;
}

// A key both sides changed: ours, with the members only theirs changed taken from theirs.
std::string bothChanged(const std::string& base, const std::string& ours,
                        const std::string& theirs) {
    if (ours == theirs)
        return ours;
    const Json baseObject = Json::parse(base, nullptr, false);
    const Json ourObject = Json::parse(ours, nullptr, false);
    const Json theirObject = Json::parse(theirs, nullptr, false);
    if (!baseObject.is_object() || !ourObject.is_object() || !theirObject.is_object())
        return ours;
    const auto member = [](const Json& object, const std::string& name) -> const Json* {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    };
    const auto same = [](const Json* a, const Json* b) {
        return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
    };
    Json merged = ourObject;
    for (const auto& [name, value] : theirObject.items())
        if (same(member(ourObject, name), member(baseObject, name)))
            merged[name] = value;
    for (const auto& [name, value] : baseObject.items())
        if (!member(theirObject, name) && same(member(ourObject, name), &value))
            merged.erase(name);
    return merged.dump();
}

} // namespace

std::vector<std::string> mergeKeyLists(const std::vector<std::string>& base,
                                       const std::vector<std::string>& ours,
                                       const std::vector<std::string>& theirs) {
    const size_t n = base.size();
    const Relation ourRelation = relate(base, ours);
    const Relation theirRelation = relate(base, theirs);
    const std::vector<size_t> ourAnchors = anchors(ourRelation, n);
    const std::vector<size_t> theirAnchors = anchors(theirRelation, n);
    // A key both sides added is added once, where theirs stands.
    std::multiset<std::string> addedThere;
    for (size_t j = 0; j < theirs.size(); ++j)
        if (theirRelation.origin[j] == kAdded)
            addedThere.insert(theirs[j]);

    std::vector<std::string> merged;
    merged.reserve(std::max(ours.size(), theirs.size()));
    for (size_t at = 0; at <= n; ++at) {
        // What is stored already comes first: a key another process added keeps the place it
        // was given, and ours follow.
        for (size_t j = 0; j < theirs.size(); ++j)
            if (theirRelation.origin[j] == kAdded && theirAnchors[j] == at)
                merged.push_back(theirs[j]);
        for (size_t j = 0; j < ours.size(); ++j)
            if (ourRelation.origin[j] == kAdded && ourAnchors[j] == at) {
                if (const auto it = addedThere.find(ours[j]); it != addedThere.end())
                    addedThere.erase(it);
                else
                    merged.push_back(ours[j]);
            }
        if (at == n)
            break;
        const int ourPlace = ourRelation.place[at];
        const int theirPlace = theirRelation.place[at];
        const std::string* ourKey = ourPlace == kAdded ? nullptr : &ours[size_t(ourPlace)];
        const std::string* theirKey = theirPlace == kAdded ? nullptr : &theirs[size_t(theirPlace)];
        const bool ourChange = ourKey && *ourKey != base[at];
        const bool theirChange = theirKey && *theirKey != base[at];
        if (ourKey && theirKey)
            merged.push_back(ourChange && theirChange ? bothChanged(base[at], *ourKey, *theirKey)
                             : ourChange              ? *ourKey
                                                      : *theirKey);
        else if (ourChange)
            merged.push_back(*ourKey); // removed there, changed here
        else if (theirChange)
            merged.push_back(*theirKey); // removed here, changed there
    }
    return merged;
}

} // namespace orvik
