#include "platform/network_notify.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <atomic>
#include <cwchar>
#include <map>
#include <set>
#include <utility>

namespace orvik::platform {
namespace {

// The name the engine gives its TUN adapter (its interface alias).
const wchar_t* const kTunnelAlias = L"OrvikVPN";
// RegisterSuspendResumeNotification with a callback instead of a window (winuser.h of
// mingw-w64 does not declare these).
constexpr DWORD kNotifyCallback = 2; // DEVICE_NOTIFY_CALLBACK
using PowerCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct PowerSubscription {
    PowerCallback callback;
    PVOID context;
};
constexpr ULONG kResumeAutomatic = 0x12; // PBT_APMRESUMEAUTOMATIC

// The registered watches by id. A callback finds its watch here under the lock, so one that
// comes while a watch stops finds nothing instead of a watch that is gone.
struct Registered {
    NetworkNotifications::Callbacks callbacks;
    std::set<std::pair<int, NET_IFINDEX>> connected; // (family, interface) connected
    NET_IFINDEX tunnel = 0;                          // the last tunnel interface seen
};
// A slim reader/writer lock: std::mutex needs the POSIX thread model of mingw-w64.
SRWLOCK registryLock = SRWLOCK_INIT;
class Locked {
public:
    Locked() { AcquireSRWLockExclusive(&registryLock); }
    ~Locked() { ReleaseSRWLockExclusive(&registryLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};
std::map<unsigned long long, Registered> registry;
std::atomic<unsigned long long> lastId{0};

unsigned long long idOf(PVOID context) {
    return static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(context));
}

PVOID contextOf(unsigned long long id) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id));
}

// Whether the interface is the tunnel's or the loopback; remembers the tunnel's index so that
// its removal, when its alias cannot be read any more, is still known as the tunnel's.
bool ignored(Registered& watch, NET_IFINDEX index, const NET_LUID& luidGiven) {
    NET_LUID luid = luidGiven;
    if (luid.Value == 0 && ConvertInterfaceIndexToLuid(index, &luid) != NO_ERROR)
        return index != 0 && index == watch.tunnel;
    if (luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK)
        return true;
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR)
        return index != 0 && index == watch.tunnel;
    if (std::wcscmp(alias, kTunnelAlias) != 0)
        return false;
    watch.tunnel = index;
    return true;
}

void CALLBACK onRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    if (!row || type == MibInitialNotification || row->DestinationPrefix.PrefixLength != 0)
        return;
    const Locked lock;
    const auto found = registry.find(idOf(context));
    if (found == registry.end() || ignored(found->second, row->InterfaceIndex, row->InterfaceLuid))
        return;
    if (found->second.callbacks.changed)
        found->second.callbacks.changed();
}

void CALLBACK onInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (!row || type == MibInitialNotification)
        return;
    const Locked lock;
    const auto found = registry.find(idOf(context));
    if (found == registry.end() || ignored(found->second, row->InterfaceIndex, row->InterfaceLuid))
        return;
    Registered& watch = found->second;
    const std::pair<int, NET_IFINDEX> key{row->Family, row->InterfaceIndex};
    bool changed = type != MibParameterNotification;
    if (type == MibDeleteInstance || (type == MibParameterNotification && !row->Connected)) {
        changed = watch.connected.erase(key) > 0 || changed;
    } else if (row->Connected) {
        changed = watch.connected.insert(key).second || changed;
    }
    if (changed && watch.callbacks.changed)
        watch.callbacks.changed();
}

void CALLBACK onAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (!row || (type != MibAddInstance && type != MibDeleteInstance))
        return;
    const Locked lock;
    const auto found = registry.find(idOf(context));
    if (found == registry.end() || ignored(found->second, row->InterfaceIndex, row->InterfaceLuid))
        return;
    if (found->second.callbacks.changed)
        found->second.callbacks.changed();
}

ULONG CALLBACK onPower(PVOID context, ULONG type, PVOID) {
    if (type != kResumeAutomatic)
        return 0;
    const Locked lock;
    const auto found = registry.find(idOf(context));
    if (found != registry.end() && found->second.callbacks.resumed)
        found->second.callbacks.resumed();
    return 0;
}

std::string codeText(const char* what, unsigned long code) {
    return std::string(what) + " failed (" + std::to_string(code) + ")";
}

} // namespace

bool NetworkNotifications::start(Callbacks callbacks, std::string& error) {
    stop();
    id_ = ++lastId;
    {
        const Locked lock;
        registry[id_].callbacks = std::move(callbacks);
    }
    std::string failures;
    const auto failed = [&failures](const std::string& text) {
        failures += (failures.empty() ? "" : "; ") + text;
    };
    HANDLE handle = nullptr;
    if (const auto code = NotifyRouteChange2(AF_UNSPEC, onRoute, contextOf(id_), FALSE, &handle);
        code == NO_ERROR)
        route_ = handle;
    else
        failed(codeText("NotifyRouteChange2", code));
    handle = nullptr;
    if (const auto code =
            NotifyIpInterfaceChange(AF_UNSPEC, onInterface, contextOf(id_), FALSE, &handle);
        code == NO_ERROR)
        interface_ = handle;
    else
        failed(codeText("NotifyIpInterfaceChange", code));
    handle = nullptr;
    if (const auto code =
            NotifyUnicastIpAddressChange(AF_UNSPEC, onAddress, contextOf(id_), FALSE, &handle);
        code == NO_ERROR)
        address_ = handle;
    else
        failed(codeText("NotifyUnicastIpAddressChange", code));
    // The subscription must outlive the registration; it is kept with it and freed in stop().
    auto* subscription = new PowerSubscription{onPower, contextOf(id_)};
    if (HPOWERNOTIFY power = RegisterSuspendResumeNotification(subscription, kNotifyCallback)) {
        power_ = power;
        powerSubscription_ = subscription;
    } else {
        delete subscription;
        failed(codeText("RegisterSuspendResumeNotification", GetLastError()));
    }
    error = failures;
    return route_ || interface_ || address_ || power_;
}

void NetworkNotifications::stop() {
    if (id_ == 0)
        return;
    {
        // From here on a callback finds nothing; one running now has returned.
        const Locked lock;
        registry.erase(id_);
    }
    // These return once no callback of theirs runs any more.
    for (void** handle : {&route_, &interface_, &address_}) {
        if (*handle)
            CancelMibChangeNotify2(static_cast<HANDLE>(*handle));
        *handle = nullptr;
    }
    if (power_)
        UnregisterSuspendResumeNotification(static_cast<HPOWERNOTIFY>(power_));
    power_ = nullptr;
    delete static_cast<PowerSubscription*>(powerSubscription_);
    powerSubscription_ = nullptr;
    id_ = 0;
}

} // namespace orvik::platform
