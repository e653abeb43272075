// Windows implementation of the orvikvpn exports (Win32 only, no Qt). Paths are relative to
// the working directory, as the client addresses its engine files. Routes go through the IP
// Helper API, the system proxy through WinINet's per-connection options (LAN and dial-up entries)
// and the firewall rule through the Windows Firewall COM interface (INetFwPolicy2).
#include "orvikvpn.h"

// winsock2.h must come before windows.h, and the IP Helper headers after both.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <netfw.h>
#include <oleauto.h>
#include <ras.h>
#include <raserror.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <wininet.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* const kDllLog = "lib_win\\orvikvpn.log";
const char* const kSingLog = "lib_win\\sing-box.log";
const char* const kRouteList = "lib_win\\orvikvpn-routes.txt";
const wchar_t* const kTunnelName = L"OrvikVPN";
const wchar_t* const kListener = L"127.0.0.1:12678";
const wchar_t* const kRuleName = L"OrvikVPN sing-box";
const char* const kProxyRecordKey = "Software\\OrvikVPN\\SystemProxyRecord";

HANDLE jobObject = nullptr;
// Jobs of our own made for single engines that could not join jobObject (see AssignToJobObject);
// held, like jobObject, until the process ends.
std::vector<HANDLE> nestedJobs;
HANDLE instanceMutex = nullptr;
// Machine-wide: a client in another session (another user, a remote desktop) shares the routes.
const wchar_t* const kInstanceMutex = L"Global\\OrvikVPN-instance";

// Held around every switch and restore of the system proxy: the client switches it on from a
// thread of its own while a disconnect on the main thread switches it off, and the record of the
// user's settings must be read, written and dropped in one piece with the switch itself.
SRWLOCK proxyLock = SRWLOCK_INIT;

class ProxyLockScope {
public:
    ProxyLockScope() { AcquireSRWLockExclusive(&proxyLock); }
    ~ProxyLockScope() { ReleaseSRWLockExclusive(&proxyLock); }
    ProxyLockScope(const ProxyLockScope&) = delete;
    ProxyLockScope& operator=(const ProxyLockScope&) = delete;
};
// Routes this library added in this run, removed again by StopSingBox.
std::vector<MIB_IPFORWARD_ROW2> addedRoutes;

void dllLog(const std::string& line) {
    FILE* out = std::fopen(kDllLog, "ab");
    if (!out)
        return;
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::fprintf(out, "%04u-%02u-%02u %02u:%02u:%02u %s\r\n", now.wYear, now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, line.c_str());
    std::fclose(out);
}

char* result(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* keptResult(const std::string& text) {
    thread_local std::string buffer;
    buffer = text;
    return buffer.data();
}

void truncateFile(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

std::string lastError(const char* what) {
    return std::string("Error: ") + what + " failed: " + std::to_string(GetLastError());
}

std::string codeError(const char* what, unsigned long code) {
    return std::string("Error: ") + what + " failed: " + std::to_string(code);
}

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, converted.data(), size);
    converted.resize(static_cast<std::size_t>(size - 1));
    return converted;
}

// ---- engine processes ----

// NtQueryInformationProcess, looked up at run time: ntdll exports it, the import library of
// mingw-w64 does not declare every class used here.
using QueryProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

struct RemoteUnicode {
    USHORT length;
    USHORT maximumLength;
    ULONG padding;
    ULONGLONG buffer;
};

QueryProcess queryProcess() {
    static const QueryProcess function = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return function;
}

// The command line another process was started with, read from its process parameters.
std::optional<std::wstring> commandLineOf(HANDLE process) {
    const QueryProcess query = queryProcess();
    if (!query)
        return std::nullopt;
    // ProcessCommandLineInformation (60), where the system has it.
    std::vector<unsigned char> buffer(4096);
    ULONG needed = 0;
    LONG status = query(process, 60, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<LONG>(0xC0000004) && needed > buffer.size()) { // length mismatch
        buffer.resize(needed);
        status = query(process, 60, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    }
    if (status == 0) {
        const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
        return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    // Otherwise through the process environment block: PEB -> ProcessParameters -> CommandLine.
    struct {
        PVOID reserved1;
        PVOID pebBaseAddress;
        PVOID reserved2[2];
        ULONG_PTR uniqueProcessId;
        PVOID reserved3;
    } basic{};
    if (query(process, 0, &basic, sizeof basic, nullptr) != 0 || !basic.pebBaseAddress)
        return std::nullopt;
    ULONGLONG parameters = 0;
    RemoteUnicode line{};
    SIZE_T read = 0;
    // 64-bit layouts: ProcessParameters at 0x20 of the PEB, CommandLine at 0x70 of the parameters.
    if (!ReadProcessMemory(process, static_cast<char*>(basic.pebBaseAddress) + 0x20, &parameters,
                           sizeof parameters, &read) ||
        !ReadProcessMemory(process, reinterpret_cast<void*>(parameters + 0x70), &line, sizeof line,
                           &read) ||
        line.length == 0 || line.length % 2 != 0)
        return std::nullopt;
    std::wstring text(line.length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process, reinterpret_cast<void*>(line.buffer), text.data(), line.length,
                           &read))
        return std::nullopt;
    return text;
}

std::wstring baseName(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool sameText(const std::wstring& a, const wchar_t* b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// The tunnel engine: a child of ours started as "sing-box.exe run -c ...\config.json". A
// measurement engine runs a pingconfig<suffix>.json and is left alone.
bool isTunnelEngine(const PROCESSENTRY32W& entry) {
    if (entry.th32ParentProcessID != GetCurrentProcessId() ||
        !sameText(entry.szExeFile, L"sing-box.exe"))
        return false;
    HANDLE process =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (!process)
        return false;
    const std::optional<std::wstring> line = commandLineOf(process);
    CloseHandle(process);
    if (!line)
        return false;
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line->c_str(), &count);
    if (!args)
        return false;
    const bool tunnel = count >= 4 && sameText(baseName(args[0]), L"sing-box.exe") &&
                        std::wcscmp(args[1], L"run") == 0 && std::wcscmp(args[2], L"-c") == 0 &&
                        sameText(baseName(args[3]), L"config.json");
    LocalFree(args);
    return tunnel;
}

std::vector<DWORD> tunnelEngines() {
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (isTunnelEngine(entry))
            found.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

// A job that ends its processes when its last handle closes, which is when this process ends;
// nothing with failure set.
HANDLE killOnCloseJob(std::string& failure) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        failure = lastError("CreateJobObject");
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // A job without kill-on-close would not end its processes with the client.
        failure = lastError("SetInformationJobObject");
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// ---- routes ----

std::optional<NET_IFINDEX> parseIndex(const char* text) {
    if (!text || !*text || std::strlen(text) > 9)
        return std::nullopt;
    unsigned long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    return value > 0 ? std::optional<NET_IFINDEX>(value) : std::nullopt;
}

std::optional<NET_IFINDEX> tunnelIndex() {
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    if (ConvertInterfaceAliasToLuid(kTunnelName, &luid) != NO_ERROR ||
        ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR)
        return std::nullopt;
    return index;
}

bool interfaceUp(NET_IFINDEX index) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = index;
    return GetIfEntry2(&row) == NO_ERROR && row.OperStatus == IfOperStatusUp;
}

// Whether the interface has a usable address of the family beyond a link-local one: set up and
// past duplicate address detection.
bool hasAddress(NET_IFINDEX index, ADDRESS_FAMILY family) {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (GetUnicastIpAddressTable(family, &table) != NO_ERROR)
        return false;
    bool found = false;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        bool linkLocal;
        if (family == AF_INET6) {
            const unsigned char* bytes = row.Address.Ipv6.sin6_addr.s6_addr;
            linkLocal = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
        } else {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&row.Address.Ipv4.sin_addr);
            linkLocal = bytes[0] == 169 && bytes[1] == 254;
        }
        found = found ||
                (row.InterfaceIndex == index && !linkLocal && row.DadState == IpDadStatePreferred);
    }
    FreeMibTable(table);
    return found;
}

bool hasIpv6(NET_IFINDEX index) {
    return hasAddress(index, AF_INET6);
}

const unsigned char* addressBytes(const SOCKADDR_INET& address) {
    return address.si_family == AF_INET
               ? reinterpret_cast<const unsigned char*>(&address.Ipv4.sin_addr)
               : address.Ipv6.sin6_addr.s6_addr;
}

std::string addressText(const SOCKADDR_INET& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.si_family, addressBytes(address), text, sizeof text);
    return text;
}

// Routes this library added are also listed in kRouteList, one a line, so that routes left by
// a run that ended without StopSingBox (a crash, a killed process) are swept at the next start.
// A line: <family> <destination> <prefix length> <interface LUID> <next hop>.
std::string routeLine(const MIB_IPFORWARD_ROW2& row) {
    return std::to_string(row.DestinationPrefix.Prefix.si_family) + " " +
           addressText(row.DestinationPrefix.Prefix) + " " +
           std::to_string(row.DestinationPrefix.PrefixLength) + " " +
           std::to_string(row.InterfaceLuid.Value) + " " + addressText(row.NextHop);
}

bool parseAddress(int family, const char* text, SOCKADDR_INET& address) {
    address = {};
    address.si_family = static_cast<ADDRESS_FAMILY>(family);
    void* bytes = family == AF_INET ? static_cast<void*>(&address.Ipv4.sin_addr)
                                    : static_cast<void*>(&address.Ipv6.sin6_addr);
    return (family == AF_INET || family == AF_INET6) && inet_pton(family, text, bytes) == 1;
}

std::optional<MIB_IPFORWARD_ROW2> parseRouteLine(const char* line) {
    int family = 0;
    char destination[INET6_ADDRSTRLEN] = {};
    unsigned prefixLength = 0;
    unsigned long long luid = 0;
    char nextHop[INET6_ADDRSTRLEN] = {};
    if (std::sscanf(line, "%d %45s %u %llu %45s", &family, destination, &prefixLength, &luid,
                    nextHop) != 5 ||
        prefixLength > 128)
        return std::nullopt;
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    if (!parseAddress(family, destination, row.DestinationPrefix.Prefix) ||
        !parseAddress(family, nextHop, row.NextHop))
        return std::nullopt;
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(prefixLength);
    row.InterfaceLuid.Value = luid;
    return row;
}

// The route list open for adding a line, or nothing with failure set. Opened before a route is
// made: a route that could not be listed would never be swept after a crash.
FILE* openRouteList(std::string& failure) {
    FILE* out = std::fopen(kRouteList, "ab");
    if (!out)
        failure = std::string("Error: cannot write the route list ") + kRouteList + ": " +
                  std::strerror(errno);
    return out;
}

bool listRoute(FILE* list, const MIB_IPFORWARD_ROW2& row) {
    const std::string line = routeLine(row) + "\n";
    return std::fputs(line.c_str(), list) >= 0 && std::fflush(list) == 0;
}

std::vector<MIB_IPFORWARD_ROW2> listedRoutes() {
    std::vector<MIB_IPFORWARD_ROW2> rows;
    FILE* in = std::fopen(kRouteList, "rb");
    if (!in)
        return rows;
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
        if (std::optional<MIB_IPFORWARD_ROW2> row = parseRouteLine(line))
            rows.push_back(*row);
    }
    std::fclose(in);
    return rows;
}

// Adds the route, lists it and remembers it; a route that exists already counts as done (and,
// not being ours, is left in place later). An empty text on success, else the error.
std::string addRoute(MIB_IPFORWARD_ROW2 row) {
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    row.Origin = NlroManual;
    if (row.InterfaceLuid.Value == 0 &&
        ConvertInterfaceIndexToLuid(row.InterfaceIndex, &row.InterfaceLuid) != NO_ERROR)
        return codeError("ConvertInterfaceIndexToLuid", ERROR_NOT_FOUND);
    std::string failure;
    FILE* list = openRouteList(failure);
    if (!list)
        return failure;
    const unsigned long code = CreateIpForwardEntry2(&row);
    bool listed = code == NO_ERROR && listRoute(list, row);
    listed = std::fclose(list) == 0 && listed;
    if (code == NO_ERROR && !listed) {
        // Unlisted, it would outlive a crash: it is taken back.
        DeleteIpForwardEntry2(&row);
        return std::string("Error: cannot write the route list ") + kRouteList;
    }
    if (code == NO_ERROR)
        addedRoutes.push_back(row);
    return code == NO_ERROR || code == ERROR_OBJECT_ALREADY_EXISTS
               ? std::string()
               : codeError("CreateIpForwardEntry2", code);
}

// Whether the route list can take lines, asked before any route of a call is made.
bool routeListWritable(std::string& failure) {
    FILE* list = openRouteList(failure);
    return list && std::fclose(list) == 0;
}

// Removes the routes of this run and those listed by an earlier one. A route that could not be
// deleted stays listed for the next sweep; one that is gone already counts as removed.
void removeAddedRoutes(const char* caller) {
    std::vector<MIB_IPFORWARD_ROW2> rows = listedRoutes();
    rows.insert(rows.end(), addedRoutes.begin(), addedRoutes.end());
    if (rows.empty())
        return;
    int removed = 0;
    std::vector<MIB_IPFORWARD_ROW2> kept;
    for (MIB_IPFORWARD_ROW2& row : rows) {
        // Listed rows name their interface by LUID only.
        row.InterfaceIndex = 0;
        const unsigned long code = DeleteIpForwardEntry2(&row);
        if (code == NO_ERROR)
            ++removed;
        else if (code != ERROR_NOT_FOUND && code != ERROR_FILE_NOT_FOUND)
            kept.push_back(row);
    }
    if (removed > 0)
        dllLog(std::string(caller) + ": removed " + std::to_string(removed) + " routes");
    addedRoutes.clear();
    if (kept.empty()) {
        if (DeleteFileA(kRouteList) || GetLastError() == ERROR_FILE_NOT_FOUND)
            return;
        // A list that cannot be deleted is at least emptied, so that the next start does not
        // sweep the same lines again.
        dllLog(std::string(caller) + ": " + lastError("DeleteFile (route list)"));
        FILE* out = std::fopen(kRouteList, "wb");
        if (!out || std::fclose(out) != 0)
            dllLog(std::string(caller) + ": the route list cannot be emptied either");
        return;
    }
    dllLog(std::string(caller) + ": " + std::to_string(kept.size()) +
           " routes could not be removed; they stay listed");
    FILE* out = std::fopen(kRouteList, "wb");
    bool written = out != nullptr;
    for (const MIB_IPFORWARD_ROW2& row : kept)
        written = written && listRoute(out, row);
    if (!out || std::fclose(out) != 0 || !written)
        dllLog(std::string(caller) + ": the route list cannot be rewritten");
}

MIB_IPFORWARD_ROW2 halfRoute(ADDRESS_FAMILY family, NET_IFINDEX index, bool upper) {
    MIB_IPFORWARD_ROW2 row;
    InitializeIpForwardEntry(&row);
    row.InterfaceIndex = index;
    row.DestinationPrefix.Prefix.si_family = family;
    row.DestinationPrefix.PrefixLength = 1;
    if (upper) {
        if (family == AF_INET)
            reinterpret_cast<unsigned char*>(&row.DestinationPrefix.Prefix.Ipv4.sin_addr)[0] = 0x80;
        else
            row.DestinationPrefix.Prefix.Ipv6.sin6_addr.s6_addr[0] = 0x80;
    }
    row.NextHop.si_family = family; // on the link
    row.Metric = 0;
    return row;
}

std::string redirectTo(const char* text) {
    const std::optional<NET_IFINDEX> index = parseIndex(text);
    if (!index)
        return "Error: invalid interface index";
    NET_LUID luid{};
    if (ConvertInterfaceIndexToLuid(*index, &luid) != NO_ERROR)
        return "Error: no network interface has the index " + std::to_string(*index);
    wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    if (ConvertInterfaceLuidToAlias(&luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR ||
        std::wcscmp(alias, kTunnelName) != 0)
        return "Error: interface " + std::to_string(*index) + " is not the OrvikVPN tunnel";
    std::string failure;
    if (!routeListWritable(failure))
        return failure;
    std::vector<MIB_IPFORWARD_ROW2> wanted = {halfRoute(AF_INET, *index, false),
                                              halfRoute(AF_INET, *index, true)};
    if (hasIpv6(*index)) {
        wanted.push_back(halfRoute(AF_INET6, *index, false));
        wanted.push_back(halfRoute(AF_INET6, *index, true));
    }
    for (const MIB_IPFORWARD_ROW2& row : wanted) {
        failure = addRoute(row);
        if (!failure.empty()) {
            removeAddedRoutes("RedirectToTun");
            return failure;
        }
    }
    dllLog("RedirectToTun: all traffic routed into interface " + std::to_string(*index));
    return "success";
}

bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.')
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

std::string resolve(const std::string& name, std::vector<SOCKADDR_INET>& found) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return "WSAStartup failed";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int code = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    std::string failure;
    if (code != 0) {
        failure = "getaddrinfo error " + std::to_string(code);
    } else {
        for (const addrinfo* item = list; item; item = item->ai_next) {
            SOCKADDR_INET address{};
            if (item->ai_family == AF_INET)
                std::memcpy(&address.Ipv4, item->ai_addr, sizeof address.Ipv4);
            else if (item->ai_family == AF_INET6)
                std::memcpy(&address.Ipv6, item->ai_addr, sizeof address.Ipv6);
            else
                continue;
            address.si_family = static_cast<ADDRESS_FAMILY>(item->ai_family);
            found.push_back(address);
        }
        freeaddrinfo(list);
    }
    WSACleanup();
    return found.empty() && failure.empty() ? "no address" : failure;
}

// The route the system itself would give the address if the tunnel were not there: its best
// route through each other interface (GetBestRoute2), of those the longest prefix, then the
// lowest sum of route and interface metric, as the system weighs them.
std::optional<MIB_IPFORWARD_ROW2> routeOutside(const SOCKADDR_INET& address, NET_IFINDEX tunnel) {
    PMIB_IPINTERFACE_TABLE interfaces = nullptr;
    if (GetIpInterfaceTable(address.si_family, &interfaces) != NO_ERROR)
        return std::nullopt;
    std::optional<MIB_IPFORWARD_ROW2> best;
    unsigned long long bestMetric = 0;
    for (ULONG i = 0; i < interfaces->NumEntries; ++i) {
        const MIB_IPINTERFACE_ROW& face = interfaces->Table[i];
        if (face.InterfaceIndex == tunnel || !face.Connected)
            continue;
        MIB_IPFORWARD_ROW2 route{};
        SOCKADDR_INET source{};
        if (GetBestRoute2(const_cast<NET_LUID*>(&face.InterfaceLuid), 0, nullptr, &address, 0,
                          &route, &source) != NO_ERROR ||
            route.Loopback || route.InterfaceIndex == tunnel)
            continue;
        const unsigned long long metric =
            static_cast<unsigned long long>(route.Metric) + face.Metric;
        if (!best || route.DestinationPrefix.PrefixLength > best->DestinationPrefix.PrefixLength ||
            (route.DestinationPrefix.PrefixLength == best->DestinationPrefix.PrefixLength &&
             metric < bestMetric)) {
            best = route;
            bestMetric = metric;
        }
    }
    FreeMibTable(interfaces);
    return best;
}

bool sameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b) {
    const std::size_t size = a.si_family == AF_INET ? 4 : 16;
    return a.si_family == b.si_family && std::memcmp(addressBytes(a), addressBytes(b), size) == 0;
}

// Adds the host route, and then takes away the host routes to the same address this library
// added before through another interface or gateway: calling CreatePingRoute again after the
// network changed moves the route onto the new path without a moment without one. (Windows
// keys a route by its interface and next hop too, so the new one does not replace the old.)
std::string replaceHostRoute(const MIB_IPFORWARD_ROW2& host) {
    std::vector<MIB_IPFORWARD_ROW2> earlier = listedRoutes();
    earlier.insert(earlier.end(), addedRoutes.begin(), addedRoutes.end());
    if (std::string failure = addRoute(host); !failure.empty())
        return failure;
    const auto stale = [&host](const MIB_IPFORWARD_ROW2& row) {
        return row.DestinationPrefix.PrefixLength == host.DestinationPrefix.PrefixLength &&
               sameAddress(row.DestinationPrefix.Prefix, host.DestinationPrefix.Prefix) &&
               (row.InterfaceLuid.Value != host.InterfaceLuid.Value ||
                !sameAddress(row.NextHop, host.NextHop));
    };
    for (MIB_IPFORWARD_ROW2 row : earlier) {
        if (!stale(row))
            continue;
        row.InterfaceIndex = 0; // listed rows name their interface by LUID only
        const unsigned long code = DeleteIpForwardEntry2(&row);
        if (code == NO_ERROR)
            dllLog("CreatePingRoute: removed the host route to " +
                   addressText(row.DestinationPrefix.Prefix) + " via " + addressText(row.NextHop));
    }
    std::erase_if(addedRoutes, stale);
    return {};
}

std::string routeServer(const char* server) {
    if (!server || !*server)
        return "Error: no server address given";
    std::string name = server;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    std::vector<SOCKADDR_INET> addresses;
    SOCKADDR_INET literal{};
    if (inet_pton(AF_INET, name.c_str(), &literal.Ipv4.sin_addr) == 1) {
        literal.si_family = AF_INET;
        addresses.push_back(literal);
    } else if (inet_pton(AF_INET6, name.c_str(), &literal.Ipv6.sin6_addr) == 1) {
        literal.si_family = AF_INET6;
        addresses.push_back(literal);
    } else if (!validHostName(name)) {
        return "Error: invalid server address";
    }
    if (std::string failure; !routeListWritable(failure))
        return failure;
    if (addresses.empty()) {
        if (std::string failure = resolve(name, addresses); !failure.empty())
            return "Error: cannot resolve the server: " + failure;
    }
    const NET_IFINDEX tunnel = tunnelIndex().value_or(0);
    int handled = 0;
    std::string problems;
    for (const SOCKADDR_INET& address : addresses) {
        const unsigned char* bytes = addressBytes(address);
        const bool loopback = address.si_family == AF_INET
                                  ? bytes[0] == 127
                                  : IN6_IS_ADDR_LOOPBACK(&address.Ipv6.sin6_addr);
        if (loopback) {
            ++handled;
            continue;
        }
        const std::optional<MIB_IPFORWARD_ROW2> best = routeOutside(address, tunnel);
        if (!best) {
            problems += " no route to " + addressText(address) + " outside the tunnel;";
            continue;
        }
        MIB_IPFORWARD_ROW2 host;
        InitializeIpForwardEntry(&host);
        host.InterfaceIndex = best->InterfaceIndex;
        host.InterfaceLuid = best->InterfaceLuid;
        host.NextHop = best->NextHop;
        host.DestinationPrefix.Prefix = address;
        host.DestinationPrefix.PrefixLength = address.si_family == AF_INET ? 32 : 128;
        host.Metric = 0;
        const std::string failure = replaceHostRoute(host);
        if (!failure.empty()) {
            problems += " " + failure + ";";
            continue;
        }
        dllLog("CreatePingRoute: host route to " + addressText(address) + " via " +
               addressText(host.NextHop));
        ++handled;
    }
    return handled > 0 ? "success" : "Error:" + problems;
}

// ---- system proxy (WinINet: the LAN settings and those of every dial-up and VPN entry) ----

struct ProxyState {
    DWORD flags = PROXY_TYPE_DIRECT;
    std::wstring server;
    std::wstring bypass;
    std::wstring autoConfigUrl;

    bool pointsAtListener() const { return (flags & PROXY_TYPE_PROXY) && server == kListener; }
};

// A connection's name for WinINet: empty for the LAN settings.
const wchar_t* connectionName(const std::wstring& connection) {
    return connection.empty() ? nullptr : connection.c_str();
}

// The flags are read and written through INTERNET_PER_CONN_FLAGS_UI, the option the system's
// own settings dialog uses, which also carries "automatically detect settings"; a system that
// does not answer it (before Windows 7) takes INTERNET_PER_CONN_FLAGS for both.
DWORD flagsOption() {
    static const DWORD option = [] {
        INTERNET_PER_CONN_OPTIONW flags{};
        flags.dwOption = INTERNET_PER_CONN_FLAGS_UI;
        INTERNET_PER_CONN_OPTION_LISTW list{};
        list.dwSize = sizeof list;
        list.dwOptionCount = 1;
        list.pOptions = &flags;
        DWORD size = sizeof list;
        return InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)
                   ? DWORD(INTERNET_PER_CONN_FLAGS_UI)
                   : DWORD(INTERNET_PER_CONN_FLAGS);
    }();
    return option;
}

bool queryProxy(const std::wstring& connection, ProxyState& state) {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = flagsOption();
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = const_cast<wchar_t*>(connectionName(connection));
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return false;
    state.flags = options[0].Value.dwValue;
    std::wstring* texts[3] = {&state.server, &state.bypass, &state.autoConfigUrl};
    for (int i = 1; i < 4; ++i) {
        *texts[i - 1] = options[i].Value.pszValue ? options[i].Value.pszValue : L"";
        if (options[i].Value.pszValue)
            GlobalFree(options[i].Value.pszValue);
    }
    return true;
}

bool applyProxy(const std::wstring& connection, const ProxyState& state) {
    std::wstring server = state.server;
    std::wstring bypass = state.bypass;
    std::wstring autoConfigUrl = state.autoConfigUrl;
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = flagsOption();
    options[0].Value.dwValue = state.flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = autoConfigUrl.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.pszConnection = const_cast<wchar_t*>(connectionName(connection));
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list))
        return false;
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return true;
}

// The dial-up and VPN entries of the user's phone book; each has proxy settings of its own,
// used while it is the active connection.
std::vector<std::wstring> dialConnections() {
    std::vector<RASENTRYNAMEW> entries(1);
    entries[0].dwSize = sizeof(RASENTRYNAMEW);
    DWORD size = sizeof(RASENTRYNAMEW);
    DWORD count = 0;
    DWORD code = RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count);
    if (code == ERROR_BUFFER_TOO_SMALL) {
        entries.resize(size / sizeof(RASENTRYNAMEW) + 1);
        for (RASENTRYNAMEW& entry : entries)
            entry.dwSize = sizeof(RASENTRYNAMEW);
        size = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
        code = RasEnumEntriesW(nullptr, nullptr, entries.data(), &size, &count);
    }
    std::vector<std::wstring> names;
    if (code != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i) {
        if (entries[i].szEntryName[0])
            names.emplace_back(entries[i].szEntryName);
    }
    return names;
}

// A text value of any length (a corporate bypass list runs to thousands of characters); nothing
// when it is missing, not a text, or cannot be read whole.
std::optional<std::wstring> readText(HKEY key, const wchar_t* name) {
    std::vector<wchar_t> buffer(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type,
                                                reinterpret_cast<BYTE*>(buffer.data()), &size);
        if (status == ERROR_MORE_DATA) {
            // The value may grow between the calls: room for what was asked and its end.
            buffer.resize(size / sizeof(wchar_t) + 2);
            continue;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ)
            return std::nullopt;
        std::size_t length = size / sizeof(wchar_t);
        // Stored with or without its terminating NUL.
        while (length > 0 && buffer[length - 1] == L'\0')
            --length;
        return std::wstring(buffer.data(), length);
    }
    return std::nullopt;
}

// The record of the settings before ours: the LAN's in the record key itself, each dial-up
// entry's in a sub-key of "Connections".
std::wstring recordKey(const std::wstring& connection) {
    std::wstring key = wide(kProxyRecordKey);
    return connection.empty() ? key : key + L"\\Connections\\" + connection;
}

bool readRecord(const std::wstring& connection, ProxyState& state) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, recordKey(connection).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD flags = 0;
    DWORD size = sizeof flags;
    DWORD type = 0;
    const bool found = RegQueryValueExW(key, L"Flags", nullptr, &type,
                                        reinterpret_cast<BYTE*>(&flags), &size) == ERROR_SUCCESS &&
                       type == REG_DWORD;
    // A record with a text that cannot be read whole is no record: restoring it would put a
    // cut or empty value in place of the user's.
    std::optional<std::wstring> server, bypass, autoConfigUrl;
    if (found) {
        server = readText(key, L"Server");
        bypass = readText(key, L"Bypass");
        autoConfigUrl = readText(key, L"AutoConfigUrl");
    }
    RegCloseKey(key);
    if (!found)
        return false;
    if (!server || !bypass || !autoConfigUrl) {
        dllLog("The record of the previous proxy settings cannot be read whole");
        return false;
    }
    state.flags = flags;
    state.server = *server;
    state.bypass = *bypass;
    state.autoConfigUrl = *autoConfigUrl;
    return true;
}

bool readRecord(ProxyState& state) {
    return readRecord(std::wstring(), state);
}

bool writeText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

bool writeRecord(const std::wstring& connection, const ProxyState& state) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, recordKey(connection).c_str(), 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool written =
        RegSetValueExW(key, L"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&state.flags),
                       sizeof state.flags) == ERROR_SUCCESS &&
        writeText(key, L"Server", state.server) && writeText(key, L"Bypass", state.bypass) &&
        writeText(key, L"AutoConfigUrl", state.autoConfigUrl);
    RegCloseKey(key);
    return written;
}

// The dial-up entries that have a record.
std::vector<std::wstring> recordedDialConnections() {
    std::vector<std::wstring> names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (wide(kProxyRecordKey) + L"\\Connections").c_str(), 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    return names;
}

void dropRecord() {
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(kProxyRecordKey).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, wide(kProxyRecordKey).c_str());
}

// Drops the record of one connection: the LAN's values in the record key, or a dial-up entry's
// sub-key.
void dropRecord(const std::wstring& connection) {
    if (!connection.empty()) {
        RegDeleteTreeW(HKEY_CURRENT_USER, recordKey(connection).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, recordKey(connection).c_str());
        return;
    }
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, recordKey(connection).c_str(), 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    for (const wchar_t* name : {L"Flags", L"Server", L"Bypass", L"AutoConfigUrl"})
        RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// Records a connection's settings (unless a record from an unfinished earlier switch exists)
// and points it at the listener. False leaves the connection as it was.
bool switchToListener(const std::wstring& connection, std::string& failure) {
    ProxyState record;
    if (!readRecord(connection, record)) {
        ProxyState now;
        if (!queryProxy(connection, now)) {
            failure = lastError("InternetQueryOption");
            return false;
        }
        record = now.pointsAtListener() ? ProxyState{} : now;
        if (!writeRecord(connection, record)) {
            failure = "Error: cannot keep the previous proxy settings";
            return false;
        }
    }
    ProxyState ours = record;
    ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    ours.server = kListener;
    ours.bypass = L"<local>";
    if (!applyProxy(connection, ours)) {
        failure = lastError("InternetSetOption");
        applyProxy(connection, record);
        return false;
    }
    return true;
}

std::string disableProxy();

std::string enableProxy() {
    std::string failure;
    if (!switchToListener(std::wstring(), failure)) {
        disableProxy();
        return failure;
    }
    for (const std::wstring& connection : dialConnections()) {
        std::string dialFailure;
        if (!switchToListener(connection, dialFailure))
            dllLog("System proxy of a dial-up entry not set: " + dialFailure);
    }
    dllLog("System proxy set");
    return "success";
}

// Without a record, a proxy that points at the listener was left by a run whose record is lost:
// it is switched off, the rest of the connection's settings kept. False when the connection's
// settings cannot be read or set.
bool switchOffLeftOver(const std::wstring& connection, std::string& failure) {
    ProxyState now;
    if (!queryProxy(connection, now)) {
        failure = lastError("InternetQueryOption");
        return false;
    }
    if (!now.pointsAtListener())
        return true;
    now.flags = PROXY_TYPE_DIRECT;
    if (!applyProxy(connection, now)) {
        failure = lastError("InternetSetOption");
        return false;
    }
    dllLog("System proxy switched off");
    return true;
}

bool hasRecord() {
    ProxyState record;
    return readRecord(record) || !recordedDialConnections().empty();
}

// Restores every connection that has a record and drops each record once its settings are back;
// a record whose restore failed stays for the next try (the next disconnect or start).
std::string disableProxy() {
    ProxyState record;
    if (readRecord(record)) {
        if (!applyProxy(std::wstring(), record))
            return lastError("InternetSetOption");
        dropRecord(std::wstring());
        dllLog("System proxy restored");
    } else {
        std::string failure;
        if (!switchOffLeftOver(std::wstring(), failure))
            return failure;
    }
    const std::vector<std::wstring> recorded = recordedDialConnections();
    int unrestored = 0;
    for (const std::wstring& connection : recorded) {
        ProxyState dialRecord;
        if (!readRecord(connection, dialRecord)) {
            ++unrestored;
            dllLog("System proxy of a dial-up entry not restored: its record cannot be read");
        } else if (!applyProxy(connection, dialRecord)) {
            ++unrestored;
            dllLog("System proxy of a dial-up entry not restored: " +
                   lastError("InternetSetOption"));
        } else {
            dropRecord(connection);
        }
    }
    for (const std::wstring& connection : dialConnections()) {
        std::string ignored;
        if (std::find(recorded.begin(), recorded.end(), connection) == recorded.end())
            switchOffLeftOver(connection, ignored);
    }
    if (unrestored > 0)
        return "Error: the proxy settings of " + std::to_string(unrestored) +
               " dial-up entries were not restored (kept for the next try)";
    dropRecord();
    return "success";
}

// ---- firewall rule (Windows Firewall COM) ----

class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    // Usable also when the thread had COM in another mode already.
    bool ok() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

class Bstr {
public:
    explicit Bstr(const std::wstring& text) : value_(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }

private:
    BSTR value_;
};

template <typename T>
void release(T*& object) {
    if (object)
        object->Release();
    object = nullptr;
}

std::string hresultError(const char* what, HRESULT code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
    return std::string("Error: ") + what + " failed: " + text;
}

// The firewall's rule collection, or an error text.
std::string firewallRules(INetFwRules*& rules) {
    INetFwPolicy2* policy = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwPolicy2), reinterpret_cast<void**>(&policy));
    if (FAILED(hr))
        return hresultError("CoCreateInstance(NetFwPolicy2)", hr);
    hr = policy->get_Rules(&rules);
    release(policy);
    return FAILED(hr) ? hresultError("INetFwPolicy2::get_Rules", hr) : std::string();
}

std::string addRule(const std::wstring& program) {
    INetFwRules* rules = nullptr;
    std::string failure = firewallRules(rules);
    if (!failure.empty())
        return failure;
    INetFwRule* rule = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwRule), reinterpret_cast<void**>(&rule));
    if (FAILED(hr)) {
        release(rules);
        return hresultError("CoCreateInstance(NetFwRule)", hr);
    }
    // Every property must hold before the rule is added: without its program, above all, the
    // rule would let every program in.
    Bstr name(kRuleName);
    Bstr path(program);
    if (!name.get() || !path.get()) {
        failure = "Error: out of memory for the firewall rule";
    } else if (FAILED(hr = rule->put_Name(name.get()))) {
        failure = hresultError("INetFwRule::put_Name", hr);
    } else if (FAILED(hr = rule->put_ApplicationName(path.get()))) {
        failure = hresultError("INetFwRule::put_ApplicationName", hr);
    } else if (FAILED(hr = rule->put_Direction(NET_FW_RULE_DIR_IN))) {
        failure = hresultError("INetFwRule::put_Direction", hr);
    } else if (FAILED(hr = rule->put_Action(NET_FW_ACTION_ALLOW))) {
        failure = hresultError("INetFwRule::put_Action", hr);
    } else if (FAILED(hr = rule->put_Profiles(NET_FW_PROFILE2_ALL))) {
        failure = hresultError("INetFwRule::put_Profiles", hr);
    } else if (FAILED(hr = rule->put_Enabled(VARIANT_TRUE))) {
        failure = hresultError("INetFwRule::put_Enabled", hr);
    } else if (FAILED(hr = rules->Add(rule))) {
        failure = hresultError("INetFwRules::Add", hr);
    }
    release(rule);
    release(rules);
    return failure;
}

} // namespace

extern "C" {

char* SetSystemProxy(const char* enable) {
    const std::string wanted = enable ? enable : "";
    const ProxyLockScope locked;
    std::string answer;
    if (wanted == "1")
        answer = enableProxy();
    else if (wanted == "0")
        answer = disableProxy();
    else
        answer = "Error: unknown system proxy switch (use \"1\" or \"0\")";
    dllLog("SetSystemProxy " + wanted.substr(0, 8) + ": " + answer);
    return keptResult(answer);
}

void StopSingBox(void) {
    // Ends the tunnel's engine; measurement engines keep running. All are ended first and then
    // waited for together, so the caller waits at most once.
    std::vector<HANDLE> ending;
    for (DWORD pid : tunnelEngines()) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (!process)
            continue;
        if (TerminateProcess(process, 0)) {
            dllLog("StopSingBox: ended process " + std::to_string(pid));
            ending.push_back(process);
        } else {
            dllLog(lastError("TerminateProcess"));
            CloseHandle(process);
        }
    }
    if (!ending.empty() && WaitForMultipleObjects(static_cast<DWORD>(ending.size()), ending.data(),
                                                  TRUE, 1500) == WAIT_TIMEOUT)
        dllLog("StopSingBox: an engine has not ended yet");
    for (HANDLE process : ending)
        CloseHandle(process);
    removeAddedRoutes("StopSingBox");
    const ProxyLockScope locked;
    if (hasRecord())
        dllLog("StopSingBox: system proxy: " + disableProxy());
}

void CleanProxy(void) {
    const ProxyLockScope locked;
    dllLog("CleanProxy: " + disableProxy());
}

void DeleteAutorun(void) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, "OrvikVPN");
        RegCloseKey(key);
    }
}

char* AddFirewallRule(const char* programPath) {
    const std::wstring program = wide(programPath ? programPath : "");
    if (program.empty() || GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES)
        return result("Error: the program for the firewall rule does not exist");
    ComScope com;
    if (!com.ok())
        return result("Error: COM is not available");
    const std::string failure = addRule(program);
    dllLog(std::string("AddFirewallRule: ") + (failure.empty() ? "added" : failure));
    return result(failure.empty() ? "success" : failure);
}

char* CheckFirewallRule(void) {
    ComScope com;
    if (!com.ok())
        return result("Error: COM is not available");
    INetFwRules* rules = nullptr;
    std::string failure = firewallRules(rules);
    if (!failure.empty())
        return result(failure);
    INetFwRule* rule = nullptr;
    Bstr name(kRuleName);
    const HRESULT hr = rules->Item(name.get(), &rule);
    const bool found = SUCCEEDED(hr) && rule;
    release(rule);
    release(rules);
    if (!found && hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return result(hresultError("INetFwRules::Item", hr));
    return result(found ? "true" : "false");
}

char* DeleteFirewallRule(void) {
    ComScope com;
    if (!com.ok())
        return result("Error: COM is not available");
    INetFwRules* rules = nullptr;
    std::string failure = firewallRules(rules);
    if (!failure.empty())
        return result(failure);
    Bstr name(kRuleName);
    const HRESULT hr = rules->Remove(name.get());
    release(rules);
    return result(FAILED(hr) ? hresultError("INetFwRules::Remove", hr) : "success");
}

char* CreatePingRoute(const char* serverAddress) {
    const std::string answer = routeServer(serverAddress);
    if (answer != "success")
        dllLog("CreatePingRoute: " + answer);
    return keptResult(answer);
}

char* GetSingInterface(void) {
    const std::optional<NET_IFINDEX> index = tunnelIndex();
    if (!index)
        return result("Error: the OrvikVPN interface does not exist yet");
    if (!interfaceUp(*index))
        return result("Error: the OrvikVPN interface is not up yet");
    // The engine sets the addresses after it has brought the interface up; routes into it
    // before that would not hold.
    if (!hasAddress(*index, AF_INET) && !hasAddress(*index, AF_INET6))
        return result("Error: the OrvikVPN interface has no address yet");
    return result(std::to_string(*index));
}

char* RedirectToTun(const char* interfaceIndex) {
    const std::string answer = redirectTo(interfaceIndex);
    if (answer != "success")
        dllLog("RedirectToTun: " + answer);
    return result(answer);
}

char* AssignToJobObject(int32_t processId) {
    // The error code is read right after the failing call, before anything else can change it.
    if (!jobObject) {
        std::string failure;
        HANDLE job = killOnCloseJob(failure);
        if (!job) {
            // Not kept: the next call tries again.
            dllLog("AssignToJobObject: " + failure);
            return result(failure);
        }
        jobObject = job;
    }
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION,
                                 FALSE, static_cast<DWORD>(processId));
    if (!process) {
        const std::string failure = lastError("OpenProcess");
        dllLog("AssignToJobObject " + std::to_string(processId) + ": " + failure);
        return result(failure);
    }
    const std::string pid = std::to_string(processId);
    std::string failure;
    if (!AssignProcessToJobObject(jobObject, process)) {
        failure = lastError("AssignProcessToJobObject");
        // The client runs inside a job of another program (the task scheduler, "Run as", a
        // service host) and the engine was born into it; that job and ours do not nest with each
        // other. A job of its own, still empty, nests below the engine's job where the system
        // nests jobs at all.
        BOOL inJob = FALSE;
        if (IsProcessInJob(process, nullptr, &inJob) && inJob) {
            std::string nestedFailure;
            HANDLE nested = killOnCloseJob(nestedFailure);
            if (nested && AssignProcessToJobObject(nested, process)) {
                nestedJobs.push_back(nested);
                dllLog("AssignToJobObject " + pid + ": " + failure +
                       "; the process runs in another program's job and was placed in a nested "
                       "job of its own");
                failure.clear();
            } else {
                if (nestedFailure.empty())
                    nestedFailure = lastError("AssignProcessToJobObject (nested job)");
                if (nested)
                    CloseHandle(nested);
                failure += "; the process runs in another program's job, which lets it neither "
                           "leave nor nest (" +
                           nestedFailure + ")";
            }
        }
    }
    CloseHandle(process);
    dllLog("AssignToJobObject " + pid + (failure.empty() ? "" : ": " + failure));
    return result(failure.empty() ? "success" : failure);
}

int32_t CheckAppRunning(void) {
    if (instanceMutex)
        return 0;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kInstanceMutex);
    if (!mutex) {
        // Access denied: the mutex exists and belongs to a client we may not open (one started
        // elevated, or by another user), which is running all the same. Any other failure
        // leaves the question open; the sweep below is not run then.
        const DWORD code = GetLastError();
        dllLog("CheckAppRunning: " + codeError("CreateMutex", code));
        return code == ERROR_ACCESS_DENIED ? 1 : 0;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 1;
    }
    instanceMutex = mutex; // held until the process ends
    // The only instance: routes an earlier run left behind are no one's now.
    removeAddedRoutes("CheckAppRunning");
    return 0;
}

void TruncateSingLog(void) {
    truncateFile(kSingLog);
}

void TruncateDllLog(void) {
    truncateFile(kDllLog);
}

void FreeString(char* text) {
    std::free(text);
}

} // extern "C"
