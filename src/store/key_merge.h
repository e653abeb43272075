// The three-way merge of two processes' key lists (the window and the command-line tool share one
// store). Each key is its stored JSON text.
#pragma once

#include <string>
#include <vector>

namespace orvik {

// The list both sides started from (base), this process's list (ours) and the list as it is
// stored now (theirs), merged:
// - a key neither side removed stays, in base order, where it was;
// - a key changed on one side takes that change; changed on both, it takes each side's changed
//   members (where both changed the same member, ours); the same change made on both sides
//   gives one key;
// - a key removed on one side and left as it was on the other goes; a key removed on one side
//   and changed on the other stays, changed (an edit is never lost to a removal made at the
//   same time);
// - a key added on either side stands where it was added (before the next key both lists
//   share), theirs (stored already, with the place it was given) before ours; the same key
//   added on both sides is added once.
// A changed key is told from a removed and an added one by its access string, else by its
// title, among the keys between the same two unchanged neighbours.
std::vector<std::string> mergeKeyLists(const std::vector<std::string>& base,
                                       const std::vector<std::string>& ours,
                                       const std::vector<std::string>& theirs);

} // namespace orvik
