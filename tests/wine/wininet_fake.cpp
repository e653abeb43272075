// A stand-in for WinINet's per-connection proxy options, for the one case that Wine's own
// WinINet cannot hold: values of any length (it keeps no bypass list and cuts the server list to
// its first entry, where Windows keeps each whole). Built as wininet.dll and loaded only by the
// test program's "long-proxy" child (long_proxy.exe, in a folder of its own); it keeps the options
// in memory for that process, as the system keeps them for the user.
#include <windows.h>

#include <map>
#include <string>

namespace {

// The layout of WinINet's INTERNET_PER_CONN_OPTION(_LIST)W, declared here because wininet.h
// declares the functions below as imports.
struct Option {
    DWORD option;
    union {
        DWORD number;
        wchar_t* text;
        FILETIME time;
    } value;
};
struct OptionList {
    DWORD size;
    wchar_t* connection;
    DWORD count;
    DWORD failed;
    Option* options;
};

constexpr DWORD kPerConnectionOption = 75;
constexpr DWORD kSettingsChanged = 39;
constexpr DWORD kRefresh = 37;
constexpr DWORD kFlags = 1;
constexpr DWORD kFlagsUi = 10;

// Per connection (empty: the LAN settings): the flags under 0, the texts under their option.
std::map<std::wstring, std::map<DWORD, std::wstring>> texts;
std::map<std::wstring, DWORD> flags;

bool isText(DWORD option) {
    return option >= 2 && option <= 4; // server, bypass, automatic configuration address
}

} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    InternetQueryOptionW(void*, DWORD option, void* buffer, DWORD* length) {
    if (option != kPerConnectionOption || !buffer || !length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* list = static_cast<OptionList*>(buffer);
    const std::wstring connection = list->connection ? list->connection : L"";
    for (DWORD i = 0; i < list->count; ++i) {
        Option& item = list->options[i];
        if (item.option == kFlags || item.option == kFlagsUi) {
            const auto found = flags.find(connection);
            item.value.number = found == flags.end() ? 1 : found->second; // PROXY_TYPE_DIRECT
        } else if (isText(item.option)) {
            const std::wstring& text = texts[connection][item.option];
            if (text.empty()) {
                item.value.text = nullptr;
                continue;
            }
            const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
            item.value.text = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, bytes));
            if (!item.value.text)
                return FALSE;
            CopyMemory(item.value.text, text.c_str(), bytes);
        } else {
            list->failed = i;
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    return TRUE;
}

extern "C" __declspec(dllexport) BOOL WINAPI
    InternetSetOptionW(void*, DWORD option, void* buffer, DWORD) {
    if (option == kSettingsChanged || option == kRefresh)
        return TRUE;
    if (option != kPerConnectionOption || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* list = static_cast<const OptionList*>(buffer);
    const std::wstring connection = list->connection ? list->connection : L"";
    for (DWORD i = 0; i < list->count; ++i) {
        const Option& item = list->options[i];
        if (item.option == kFlags || item.option == kFlagsUi)
            flags[connection] = item.value.number;
        else if (isText(item.option))
            texts[connection][item.option] = item.value.text ? item.value.text : L"";
    }
    return TRUE;
}
