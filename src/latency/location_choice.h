// Which location of a VLESS key is used: the automatic choice (lowest measured delay among the
// allowed countries) or the user's own, remembered by title; and the two list orders.
#pragma once

#include <memory>

namespace orvik {

class VlessStatic;
class VpnKey;

class LocationChoice {
public:
    // A location's ping, or 999999 while it has not been measured.
    static int effectivePing(const VlessStatic& location);

    // Recomputes the key's automatic choice: the last of the allowed locations with the lowest
    // effective ping. Frozen while an automatic connection is starting or up; kept as it was
    // when no location is allowed.
    static void getCurrentAutoVlessStatic(VpnKey& key);

    // In place, by effective ping and then by title; untouched while not loaded.
    static void sortByPing(VpnKey& key);
    // In place, by lower-cased title compared code unit by code unit (missing title = "").
    static void sortByAlphabet(VpnKey& key);

    // The manual choice and its remembered title (memory only; the caller persists).
    static void setCurrentVlessStatic(VpnKey& key, std::shared_ptr<VlessStatic> location);
    static void setIsAuto(VpnKey& key, bool value);

    // After the key's locations were loaded: the location titled like the remembered choice
    // (the last of several), else the first location, becomes the manual choice.
    static void restoreCurrentVlessStatic(VpnKey& key);
};

} // namespace orvik
