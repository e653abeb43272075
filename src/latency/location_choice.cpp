/*
 * Picks, orders and restores the locations of a key. The automatic pick filters by port and
 * country, then takes the lowest effectivePing. The sorts reorder the key's own list, and the
 * manual choice is stored with its title so that restoreCurrentVlessStatic finds it in a reloaded
 * list.
 */
#include "latency/location_choice.h"

#include "keys/vpn_key.h"
#include "latency/ping.h"

#include <algorithm>

namespace orvik {
namespace {

// A location with no port set stays eligible; a set but unusable port excludes it, as do the three
// countries below.
bool leftOutOfAutoChoice(const VlessStatic& location) {
    // A location that cannot be connected to is never chosen for the user.
    if (location.serverPort && !location.hasUsablePort())
        return true;
    return location.location == VlessLocationNew::albania ||
           location.location == VlessLocationNew::russia ||
           location.location == VlessLocationNew::ukraine;
}

QString sortTitle(const VlessStatic& location) {
    return location.title.value_or(QString()).toLower();
}

} // namespace

int LocationChoice::effectivePing(const VlessStatic& location) {
    return location.ping.value().value_or(Ping::kNoAnswer);
}

void LocationChoice::getCurrentAutoVlessStatic(VpnKey& key) {
    if (!key.vlessStatics)
        return;
    VlessStaticList candidates;
    for (const auto& location : *key.vlessStatics)
        if (!leftOutOfAutoChoice(*location))
            candidates << location;
    // A live (or starting) automatic connection keeps the location it uses.
    if (key.status != ConnectStatus::disconnected && key.isAuto().value())
        return;
    if (candidates.isEmpty())
        return;
    // Starting from the first candidate and replacing it whenever a candidate is not slower, ties
    // go to the later one: pings 40, 30, 30 pick the third.
    std::shared_ptr<VlessStatic> best = candidates.first();
    for (const auto& candidate : candidates)
        if (!(effectivePing(*best) < effectivePing(*candidate)))
            best = candidate;
    key.currentAutoVlessStatic.set(best);
}

void LocationChoice::sortByPing(VpnKey& key) {
    if (!key.vlessStatics)
        return;
    std::stable_sort(key.vlessStatics->begin(), key.vlessStatics->end(),
                     [](const auto& a, const auto& b) {
                         const int pingA = effectivePing(*a);
                         const int pingB = effectivePing(*b);
                         if (pingA != pingB)
                             return pingA < pingB;
                         // Equal pings fall back to the lower-cased title; equal titles keep their
                         // earlier order because the sort is stable.
                         return sortTitle(*a) < sortTitle(*b);
                     });
}

void LocationChoice::sortByAlphabet(VpnKey& key) {
    if (!key.vlessStatics)
        return;
    std::stable_sort(key.vlessStatics->begin(), key.vlessStatics->end(),
                     [](const auto& a, const auto& b) { return sortTitle(*a) < sortTitle(*b); });
}

void LocationChoice::setCurrentVlessStatic(VpnKey& key, std::shared_ptr<VlessStatic> location) {
    // A null location clears the remembered title, so a later restore falls back to the first
    // location.
    key.initCurrentVlessStaticTitle = location ? location->title : std::nullopt;
    key.currentVlessStatic.set(std::move(location));
}

void LocationChoice::setIsAuto(VpnKey& key, bool value) {
    key.isAuto().set(value);
    key.initIsAuto = value ? QStringLiteral("true") : QStringLiteral("false");
}

void LocationChoice::restoreCurrentVlessStatic(VpnKey& key) {
    if (!key.vlessStatics || key.vlessStatics->isEmpty())
        return;
    std::shared_ptr<VlessStatic> remembered;
    // An untitled location never matches, even when no title is remembered.
    for (const auto& location : *key.vlessStatics)
        if (location->title && location->title == key.initCurrentVlessStaticTitle)
            remembered = location;
    setCurrentVlessStatic(key, remembered ? remembered : key.vlessStatics->first());
}

} // namespace orvik
