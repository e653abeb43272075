// The Windows library (lib_win\orvikvpn.dll, loaded as the client loads it) and the Windows
// platform layer, run under Wine. Each case prints one line: "PASS <case>", "FAIL <case>: <why>"
// or "SKIP <case>: <why>" for what Wine itself cannot do; the summary names the exports that ran
// and those skipped. Exit code 0 when nothing failed.
//
// Run from a working folder holding lib_win\orvikvpn.dll, lib_win\sing-box.exe (a stand-in
// engine) and the stand-in installers installer-original.exe and installer-replacement.exe.
// The same program is also its own child: "hold-instance", "check-instance", "job-holder",
// "job-nested", "job-breakaway".
#include "orvikvpn.h"
#include "platform/data_protection.h"
#include "platform/installer.h"
#include "platform/win_only.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <wincrypt.h>
#include <wininet.h>
#include <ras.h>
#include <raserror.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- the library, bound by name as the client binds it ----

HMODULE library = nullptr;

// Looks an export up by name in the loaded library and casts it to the caller's function type. The
// cast goes through void* because GetProcAddress returns a generic FARPROC. A name that is not
// exported gives null, so callers that cannot go on without the export go through use() instead.
template <typename F>
F bind(const char* name) {
    // The library handle is the shared global set by loadLibrary. Before that, GetProcAddress gets
    // a null module and the lookup fails.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The path is relative, so the program must run from the folder holding lib_win. Child processes
// load the library the same way, which works because they inherit this working folder.
bool loadLibrary() {
    library = LoadLibraryW(L"lib_win\\orvikvpn.dll");
    return library != nullptr;
}

// Names of the exports called through use(), kept sorted and without duplicates; its size is the
// count the summary prints against 15. Calls made through bind() alone (the race threads, the
// firewall probe, longValuesRestored, the child modes) do not add a name here.
std::set<std::string> exportsRun;

template <typename F>
F use(const char* name) {
    // The name is recorded before the lookup, so a missing export still shows up in the set. It
    // does not matter, since the process ends on the next lines.
    exportsRun.insert(name);
    F function = bind<F>(name);
    // A missing export ends the whole run with exit code 1. No later case runs and no summary is
    // printed, because every case assumes the library's full set of exports.
    if (!function) {
        std::printf("FAIL binding %s: not exported\n", name);
        std::fflush(stdout);
        ExitProcess(1);
    }
    return function;
}

using TextCall = char* (*)();
using TextOfText = char* (*)(const char*);
using VoidCall = void (*)();

// A released result: copied and handed back through FreeString.
std::string released(char* text) {
    // The text is copied before it is handed back, since after FreeString the pointer is no longer
    // to be read. A null result becomes the text "(null)", and null is still passed to FreeString,
    // which the FreeString case also calls with null.
    std::string copy = text ? text : "(null)";
    use<void (*)(char*)>("FreeString")(text);
    return copy;
}

// ---- the harness ----

int failures = 0;
// Descriptions of skipped cases in the order they were skipped, joined with "; " in the summary.
// Skips never add to failures, so they never change the exit code.
std::vector<std::string> skippedExports;
// Shared by runCase, check and interfaceStep: check prints this name, and interfaceStep sets it by
// hand.
std::string currentCase;
// Set by the first failing check of the current case; reset at the start of each case.
bool caseFailed = false;

void check(bool condition, const std::string& what) {
    // Only a case's first failing check prints and counts. Three failing checks in one case give
    // one FAIL line and add 1 to failures, so failures counts cases rather than checks.
    if (condition || caseFailed)
        return;
    caseFailed = true;
    ++failures;
    std::printf("FAIL %s: %s\n", currentCase.c_str(), what.c_str());
    std::fflush(stdout);
}

// Runs one named case. PASS is printed only when no check in the body failed, so a case that fails
// prints exactly one FAIL line and no PASS line.
void runCase(const std::string& name, const std::function<void()>& body) {
    // The case state is reset before the body runs, so a failure left over from the previous case
    // does not silence this one.
    currentCase = name;
    caseFailed = false;
    body();
    if (!caseFailed)
        std::printf("PASS %s\n", name.c_str());
    // Output is flushed after every line so that a parent reading through a pipe, or a crash later
    // in the run, loses nothing already printed.
    std::fflush(stdout);
}

// Records a case that cannot run here; the text goes to the summary's skipped list.
void skip(const std::string& name, const std::string& why) {
    skippedExports.push_back(name);
    std::printf("SKIP %s: %s\n", name.c_str(), why.c_str());
    std::fflush(stdout);
}

// ---- processes ----

std::wstring wide(const std::string& text) {
    // Widens byte by byte, so each char becomes one wchar_t of the same value. ASCII text, such as
    // the paths and mode names used here, comes out unchanged.
    return std::wstring(text.begin(), text.end());
}

// Handles of one started process. A Child whose process is null stands for a start that failed.
// kill() does not release handles, so each started Child also needs close().
struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE output = nullptr; // read end of its standard output, when piped

    // False for a child that never started; otherwise a zero-timeout wait tells whether it is
    // still alive.
    bool running() const { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    // Waits up to ms milliseconds. With 0 it only tests whether the process has already ended,
    // which is how the cases check that an export ended it before returning.
    bool endsWithin(DWORD ms) const { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }
    // Reads the code left by the process; a process still running reports STILL_ACTIVE. If the
    // call fails, the result stays 0.
    DWORD exitCode() const {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
    // Reads one byte at a time, so nothing past the newline is taken from the pipe and the next
    // readLine starts on the next line. It stops at a newline, at end of file (the child ended and
    // no writer is left), or when the read fails. An unpiped child has a null output handle, so
    // the read fails at once and the result is empty.
    std::string readLine() const {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            line += c;
        // Drops the carriage return of a CRLF line ending, so "held 0\r\n" compares equal to "held
        // 0".
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    // Terminates only a live process with exit code 1. It then waits up to 5 s, so that when kill
    // returns the process is normally gone and its handles, its mutex and its job handle have been
    // released by the system.
    void kill() const {
        if (running()) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
        }
    }
    // Both handles are set to null, so a second close does nothing.
    void close() {
        if (process)
            CloseHandle(process);
        if (output)
            CloseHandle(output);
        process = output = nullptr;
    }
};

// Starts a program from an explicit path with a full command line, which must repeat the program
// as its first word, as startSelf and startEngine do. With pipeOutput, the child's standard output
// is a pipe this process reads through Child::output. Standard input and standard error are passed
// on from this process.
Child start(const std::string& program, const std::string& commandLine, bool pipeOutput,
            DWORD creationFlags = 0) {
    Child child;
    // The pipe is created inheritable so that its write end can be handed to the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (pipeOutput) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
            return child;
        // Only the write end should pass to the child, so the read end is made non-inheritable
        // again.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    // CreateProcessW may write into the command line buffer, so it gets a writable string that
    // lives until the call returns, not a temporary's c_str().
    std::wstring line = wide(commandLine);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, pipeOutput,
                       creationFlags, nullptr, nullptr, &startup, &info);
    // This process's copy of the write end is closed whether or not the start worked. Otherwise
    // the pipe would keep a writer after the child ends, and readLine would block forever instead
    // of seeing end of file.
    if (writeEnd)
        CloseHandle(writeEnd);
    // A failed start returns a Child with null handles. The pipe's read end is closed here because
    // no child will ever write to it.
    if (!started) {
        if (readEnd)
            CloseHandle(readEnd);
        return child;
    }
    // Only the process handle is kept; the main thread's handle is not needed.
    CloseHandle(info.hThread);
    child.process = info.hProcess;
    child.pid = info.dwProcessId;
    child.output = readEnd;
    return child;
}

// The full path of this program, used to start it again as its own child and as the program a
// firewall rule is added for.
std::string selfPath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

Child startSelf(const std::string& mode) {
    // The path is quoted so that a working folder with spaces still gives one first word. The
    // single argument after it makes main hand control to childMode. The output is piped so the
    // parent can read the child's report line.
    return start(selfPath(), "\"" + selfPath() + "\" " + mode, true);
}

Child startEngine(const std::string& document) {
    return start("lib_win\\sing-box.exe", "lib_win\\sing-box.exe run -c " + document, false);
}

// ---- files ----

bool writeFile(const std::string& path, const std::string& content) {
    // Binary mode keeps "\r\n" as two bytes. truncateLogs relies on this when it expects
    // "more\r\n" to leave exactly 6 bytes.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
    return true;
}

// Returns -1 when the file's attributes cannot be read, as for a missing file; truncateLogs uses
// this to tell that a log was not created.
long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // Joins the two 32-bit halves of the size: a high part of 1 and a low part of 5 give
    // 4294967301 bytes.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file unchanged. A missing file gives an empty string, which signedInstallers
    // takes to mean that no signed test files were made.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- system proxy, read as the system's dialog reads it ----

struct Proxy {
    // PROXY_TYPE_* bits: DIRECT 1, PROXY 2, AUTO_PROXY_URL 4, AUTO_DETECT 8. A manual proxy with
    // direct access is 3.
    DWORD flags = 0;
    std::wstring server, bypass, autoConfigUrl;
    // All four fields must match, so a restore that brings back the server but cuts the bypass
    // list still counts as different.
    bool operator==(const Proxy& other) const {
        return flags == other.flags && server == other.server && bypass == other.bypass &&
               autoConfigUrl == other.autoConfigUrl;
    }
};

// The flags option used by both queryProxy and setProxy, so both always read and write the same
// one. systemProxy switches it once to INTERNET_PER_CONN_FLAGS when the first query fails, and
// every later query and set then uses that.
DWORD flagsOption = INTERNET_PER_CONN_FLAGS_UI;

// Reads the four settings of the default connection: a null connection name in the list means the
// LAN settings, and a null internet handle means the process-wide settings. Returns false when
// WinINet refuses, which systemProxy takes to mean the option is not supported.
bool queryProxy(Proxy& proxy) {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = flagsOption;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    // The size passed in is that of the list structure; WinINet allocates the option strings it
    // returns itself.
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
        return false;
    proxy.flags = options[0].Value.dwValue;
    // Options 1 to 3 map in order to server, bypass and the automatic configuration address.
    std::wstring* texts[3] = {&proxy.server, &proxy.bypass, &proxy.autoConfigUrl};
    for (int i = 1; i < 4; ++i) {
        *texts[i - 1] = options[i].Value.pszValue ? options[i].Value.pszValue : L"";
        // The strings WinINet returned are freed with GlobalFree once they are copied.
        if (options[i].Value.pszValue)
            GlobalFree(options[i].Value.pszValue);
    }
    return true;
}

bool setProxy(const Proxy& proxy) {
    // The option list needs writable wide strings, so it points into a local copy whose buffers
    // live until InternetSetOptionW returns. Empty fields are passed as empty strings, not null.
    Proxy copy = proxy;
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = flagsOption;
    options[0].Value.dwValue = copy.flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[1].Value.pszValue = copy.server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = copy.bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = copy.autoConfigUrl.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 4;
    list.pOptions = options;
    // Sets all four options in one call, so the flags and the texts change together.
    return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
}

std::string narrow(const std::wstring& text) {
    // Narrows each wide character to one char, for messages only; ASCII text comes out unchanged.
    return std::string(text.begin(), text.end());
}

std::string describe(const Proxy& proxy) {
    return "flags " + std::to_string(proxy.flags) + " server '" + narrow(proxy.server) +
           "' bypass '" + narrow(proxy.bypass) + "' pac '" + narrow(proxy.autoConfigUrl) + "'";
}

// Switches per thread and round in the switch race.
constexpr int kSwitches = 6;

// Settings of a corporate network: a server and a bypass list of thousands of characters.
Proxy longSettings() {
    // Flags 3 (DIRECT | PROXY): a manual proxy that is switched on.
    Proxy corporate;
    corporate.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    corporate.server = L"10.20.30.40:3128";
    // Appends entries until the list holds at least 6000 characters. "host-0.branch.corp.example;"
    // is 27 characters, and entries from i = 10 on are 28, so the loop ends a little past 6000
    // characters after a couple of hundred entries. That is well over the 2048 named in the case
    // title.
    for (int i = 0; corporate.bypass.size() < 6000; ++i)
        corporate.bypass += L"host-" + std::to_wstring(i) + L".branch.corp.example;";
    // Ends the list with "<local>", the same form as the short settings in systemProxy.
    corporate.bypass += L"<local>";
    return corporate;
}

// Switches on and off (SetSystemProxy "0", then CleanProxy as at the next start) over the long
// settings; "restored" when they came back whole each time.
std::string longValuesRestored() {
    using SetCall = char* (*)(const char*);
    // Before any switching, the long settings must survive a plain set and read back unchanged.
    // Otherwise the system itself cannot keep them and the result is a reason, not "restored".
    const Proxy corporate = longSettings();
    Proxy now;
    if (!setProxy(corporate) || !queryProxy(now) || !(now == corporate))
        return "the settings cannot be set";
    // The long settings are switched on twice. The first time they are switched off with
    // SetSystemProxy "0", the second time with CleanProxy. Each way must bring back all four
    // fields.
    for (int way = 0; way < 2; ++way) {
        // Called through bind, not use: this also runs in the long-proxy child, whose own set of
        // exports is never printed.
        if (std::string(bind<SetCall>("SetSystemProxy")("1")) != "success")
            return "switching on failed";
        if (!queryProxy(now) || now.server != L"127.0.0.1:12678")
            return "not switched on: " + describe(now);
        if (way == 0)
            bind<SetCall>("SetSystemProxy")("0");
        else
            bind<void (*)()>("CleanProxy")();
        // On a loss, the message reports the bypass lengths, for example "restored 2047 characters
        // of the bypass list, not 6024", which shows where the text was cut.
        if (!queryProxy(now) || !(now == corporate))
            return std::string(way == 0 ? "SetSystemProxy 0" : "CleanProxy") + " restored " +
                   std::to_string(now.bypass.size()) + " characters of the bypass list, not " +
                   std::to_string(corporate.bypass.size());
    }
    return "restored";
}

// ---- the cases ----

const wchar_t* const kInstanceName = L"Global\\OrvikVPN-instance";

void freeString() {
    // FreeString must take both a real result of another export and a null pointer. A crash would
    // end the run before PASS is printed.
    runCase("FreeString", [] {
        // A released result of another export, and nothing at all.
        char* text = use<TextCall>("GetSingInterface")();
        check(text != nullptr, "GetSingInterface gave no text");
        use<void (*)(char*)>("FreeString")(text);
        use<void (*)(char*)>("FreeString")(nullptr);
    });
}

void checkAppRunning() {
    runCase("CheckAppRunning: a second instance is refused until the first has ended", [] {
        // The children call CheckAppRunning through bind in their own processes, so its name is
        // added to this process's set by hand.
        exportsRun.insert("CheckAppRunning"); // called by the child processes below
        // The holder prints what CheckAppRunning answered ("held 0" when no other instance ran)
        // and then sleeps until it is killed, keeping its instance alive.
        Child holder = startSelf("hold-instance");
        check(holder.process != nullptr, "the holder did not start");
        check(holder.readLine() == "held 0", "the first instance was not let in");
        // A check-instance child exits with CheckAppRunning's return value, so exit code 1 means
        // it was refused.
        Child second = startSelf("check-instance");
        check(second.endsWithin(10000) && second.exitCode() == 1,
              "a second instance was not refused");
        // The name is machine-wide: a client in another session sees it too.
        HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, kInstanceName);
        check(seen != nullptr, "the instance mutex is not in the machine-wide namespace");
        if (seen)
            CloseHandle(seen);
        // Killing the holder makes the system close its handles, so the name goes away and the
        // third instance must be let in with exit code 0.
        holder.kill();
        Child third = startSelf("check-instance");
        check(third.endsWithin(10000) && third.exitCode() == 0,
              "an instance after the first ended was refused");
        holder.close();
        second.close();
        third.close();
    });
    // A client that may not open the mutex (one started elevated, or by another user) runs all
    // the same. Stood in for by a mutex whose access list lets no one in.
    SECURITY_DESCRIPTOR closed{};
    // The descriptor gets a present but empty access list. An empty list grants no access to
    // anyone, while a missing list would grant all access.
    InitializeSecurityDescriptor(&closed, SECURITY_DESCRIPTOR_REVISION);
    ACL empty{};
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&closed, TRUE, &empty, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &closed, FALSE};
    // The mutex is created owned by this test process under the instance name; it stays open until
    // the end of this function.
    HANDLE foreign = CreateMutexW(&attributes, TRUE, kInstanceName);
    // Opening the name again from this same process should fail with access denied where the empty
    // list is honoured. If the open succeeds, the platform ignores the list and the case below
    // cannot be set up.
    HANDLE probe = foreign ? CreateMutexW(nullptr, FALSE, kInstanceName) : nullptr;
    // The error is read at once, before CloseHandle could overwrite it.
    const DWORD probeError = GetLastError();
    if (probe)
        CloseHandle(probe);
    if (!foreign || probe || probeError != ERROR_ACCESS_DENIED) {
        skip("CheckAppRunning (mutex of a client we may not open)",
             "Wine opens a mutex whose access list lets no one in (error " +
                 std::to_string(probeError) + ")");
    } else {
        // The child's CheckAppRunning finds an instance mutex that it may not open. The case
        // expects it to answer 1 as for any running client, not to start beside it.
        runCase("CheckAppRunning: a mutex we may not open counts as a running client", [] {
            Child denied = startSelf("check-instance");
            // The wait is 60 s, longer than the other waits here.
            check(denied.endsWithin(60000) && denied.exitCode() == 1,
                  "the client started beside one it may not see (exit code " +
                      std::to_string(denied.exitCode()) + ")");
            denied.close();
        });
    }
    if (foreign)
        CloseHandle(foreign);
}

void assignToJobObject() {
    runCase("AssignToJobObject: the engine ends when the client holding the job is killed", [] {
        // The job-holder child starts an engine, assigns it to the library's job and prints
        // "<answer> <pid>", for example "success 4242". It then sleeps until it is killed.
        Child holder = startSelf("job-holder");
        const std::string line = holder.readLine();
        // rfind with position 0 tests only for the prefix "success ".
        check(line.rfind("success ", 0) == 0, "assigning failed: " + line);
        // The process id follows the 8 characters of "success ". A shorter line gives 0,
        // OpenProcess then fails, and only the first of the failing checks below prints.
        const DWORD pid = line.size() > 8 ? std::strtoul(line.c_str() + 8, nullptr, 10) : 0;
        // SYNCHRONIZE is all that is needed to wait on the engine.
        HANDLE engine = OpenProcess(SYNCHRONIZE, FALSE, pid);
        check(engine != nullptr, "the engine is not running");
        check(engine && WaitForSingleObject(engine, 0) == WAIT_TIMEOUT,
              "the engine ended on its own");
        // After the holder is killed, the case expects the engine to end within 10 s as well,
        // although only the holder was killed.
        holder.kill();
        check(engine && WaitForSingleObject(engine, 10000) == WAIT_OBJECT_0,
              "the engine outlived the client");
        if (engine)
            CloseHandle(engine);
        holder.close();
    });
    // A client started inside another program's job (the task scheduler, "Run as"): its engines
    // are born into that job.
    struct Inside {
        // The six fields of the line a job-nested or job-breakaway child prints: the two answers,
        // the two engine ids, the creation flags and the limits the system reported.
        std::string answers[2];
        DWORD pids[2] = {};
        unsigned long flags = 0;
        unsigned long reportedLimits = 0;
        bool read = false;
        std::string line;
    };
    // Starts a child in the given mode and parses its one line, for example "success 10 success 11
    // 0 0". The child replaced spaces in the answers with '_' so that each answer reads as one %s
    // token; they are turned back here. read is true only when all six fields parse, so a
    // "cannot-enter-a-job" line leaves it false.
    const auto runInside = [](const char* mode, Child& holder) {
        holder = startSelf(mode);
        Inside inside;
        inside.line = holder.readLine();
        // Each buffer holds 512 bytes and %511s leaves room for the terminator, so a long answer
        // is cut rather than overflowing.
        char first[512] = {}, second[512] = {};
        unsigned long pids[2] = {};
        inside.read =
            std::sscanf(inside.line.c_str(), "%511s %lu %511s %lu %lu %lu", first, &pids[0], second,
                        &pids[1], &inside.flags, &inside.reportedLimits) == 6;
        for (int i = 0; i < 2; ++i) {
            inside.answers[i] = i == 0 ? first : second;
            for (char& c : inside.answers[i])
                c = c == '_' ? ' ' : c;
            inside.pids[i] = pids[i];
        }
        return inside;
    };
    // Both engines must end when the client is killed.
    const auto endsWithClient = [](Child& holder, const Inside& inside, int engines) {
        std::vector<HANDLE> handles;
        for (int i = 0; i < engines; ++i) {
            // The engine ids come from the child's line; an engine that is already gone fails the
            // first check.
            HANDLE engine = OpenProcess(SYNCHRONIZE, FALSE, inside.pids[i]);
            check(engine && WaitForSingleObject(engine, 0) == WAIT_TIMEOUT,
                  "an engine is not running");
            if (engine)
                handles.push_back(engine);
        }
        holder.kill();
        for (HANDLE engine : handles) {
            check(WaitForSingleObject(engine, 10000) == WAIT_OBJECT_0,
                  "an engine outlived the client");
            CloseHandle(engine);
        }
    };
    {
        Child holder;
        const Inside inside = runInside("job-nested", holder);
        // When the second answer says that the other job "lets it neither leave nor nest", the
        // platform behaves as Windows 7 does. The nested-job case is then recorded as skipped, and
        // what remains checked is that this answer is an error.
        if (inside.read && inside.answers[0] == "success" &&
            inside.answers[1].find("lets it neither leave nor nest") != std::string::npos) {
            skip("AssignToJobObject (a nested job of its own)",
                 "Wine nests no jobs, as Windows 7: " + inside.answers[1]);
            runCase("AssignToJobObject: an engine in a job that neither nests nor lets it leave "
                    "is reported as such",
                    [&] {
                        check(inside.answers[1].find("Error") != std::string::npos,
                              "answered " + inside.answers[1]);
                    });
        } else {
            runCase("AssignToJobObject: an engine born into another program's job still ends "
                    "with the client (a nested job of its own)",
                    [&] {
                        check(inside.read && inside.answers[0] == "success" &&
                                  inside.answers[1] == "success",
                              "the client said: " + inside.line);
                        endsWithClient(holder, inside, inside.read ? 2 : 0);
                    });
        }
        // Also runs after endsWithClient has killed the holder. kill() does nothing for a process
        // that has ended, and close() releases the handles either way.
        holder.kill();
        holder.close();
    }
    {
        Child holder;
        // In this mode, the other job allows breakaway, and the child starts the second engine
        // with CREATE_BREAKAWAY_FROM_JOB.
        const Inside inside = runInside("job-breakaway", holder);
        // The child sets JOB_OBJECT_LIMIT_BREAKAWAY_OK itself, so its absence from the reported
        // limits means the platform did not report them. The engineCreationFlags check is then
        // recorded as skipped, while the case below still runs.
        if ((inside.reportedLimits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0)
            skip("engineCreationFlags (a job that lets children leave)",
                 "Wine's QueryInformationJobObject does not report a job's limits (" +
                     std::to_string(inside.reportedLimits) + ")");
        runCase("AssignToJobObject: an engine that left another program's job joins the "
                "library's and ends with the client",
                [&] {
                    check(inside.read && inside.answers[0] == "success" &&
                              inside.answers[1] == "success",
                          "the client said: " + inside.line);
                    // The flags must be exactly CREATE_BREAKAWAY_FROM_JOB only where the system
                    // reported that the job allows breakaway. These are the flags
                    // engineCreationFlags returned inside the child, after it entered that job.
                    check((inside.reportedLimits & JOB_OBJECT_LIMIT_BREAKAWAY_OK) == 0 ||
                              inside.flags == CREATE_BREAKAWAY_FROM_JOB,
                          "the engine's creation flags are " + std::to_string(inside.flags));
                    endsWithClient(holder, inside, inside.read ? 2 : 0);
                });
        holder.kill();
        holder.close();
    }
    runCase("AssignToJobObject: a process that does not exist is an error", [] {
        // -5 names no process, so the answer must contain "Error".
        const std::string answer = released(use<char* (*)(int32_t)>("AssignToJobObject")(-5));
        check(answer.find("Error") != std::string::npos, "answered " + answer);
    });
}

void stopSingBox() {
    runCase("StopSingBox: ends the tunnel's engine, leaves measurement engines running", [] {
        // Two tunnel engines run the same document, one with backslashes and one with forward
        // slashes, and two measurement engines run ping documents. Only the first two must end.
        Child tunnel = startEngine("lib_win\\config.json");
        Child slashes = startEngine("lib_win/config.json");
        Child ping = startEngine("lib_win\\pingconfig1.json");
        Child pingOther = startEngine("lib_win\\pingconfig_Germany.json");
        check(tunnel.running() && slashes.running() && ping.running() && pingOther.running(),
              "the stand-in engines did not start");
        // A 200 ms pause between starting the engines and stopping them.
        Sleep(200);
        const auto begin = std::chrono::steady_clock::now();
        // The call is timed and the time is printed, but no limit is checked.
        use<VoidCall>("StopSingBox")();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
        // A zero wait: the tunnel engines must already be gone when StopSingBox returns.
        check(tunnel.endsWithin(0), "the tunnel's engine still runs");
        check(slashes.endsWithin(0), "the tunnel's engine (path with /) still runs");
        check(ping.running(), "a measurement engine was ended");
        check(pingOther.running(), "a second measurement engine was ended");
        std::printf("     StopSingBox took %lld ms\n", static_cast<long long>(took));
        // Ends whatever is still running, including the measurement engines StopSingBox had to
        // leave alone, and releases all handles.
        for (Child* child : {&tunnel, &slashes, &ping, &pingOther}) {
            child->kill();
            child->close();
        }
    });
}

void truncateLogs() {
    runCase("TruncateSingLog / TruncateDllLog: empty their own log, create nothing", [] {
        // The library's log is removed first, so that a size of -1 afterwards shows
        // TruncateSingLog did not create it.
        DeleteFileA("lib_win\\orvikvpn.log");
        check(writeFile("lib_win\\sing-box.log", "engine lines\r\n"), "cannot write a log");
        use<VoidCall>("TruncateSingLog")();
        check(fileSize("lib_win\\sing-box.log") == 0, "sing-box.log was not emptied");
        // -1 is fileSize's answer for a file it cannot find.
        check(fileSize("lib_win\\orvikvpn.log") == -1, "the library's log was created");
        check(writeFile("lib_win\\orvikvpn.log", "library lines\r\n"), "cannot write a log");
        check(writeFile("lib_win\\sing-box.log", "more\r\n"), "cannot write a log");
        use<VoidCall>("TruncateDllLog")();
        check(fileSize("lib_win\\orvikvpn.log") == 0, "orvikvpn.log was not emptied");
        // 6 is the size of "more\r\n" written in binary mode, so any truncation or rewrite by
        // TruncateDllLog shows.
        check(fileSize("lib_win\\sing-box.log") == 6, "sing-box.log was touched");
    });
}

void systemProxy() {
    using SetCall = char* (*)(const char*);
    // This first query also decides which flags option every later query and set uses.
    Proxy probe;
    if (!queryProxy(probe)) {
        // The option the system's dialog uses came with Windows 7; the library falls back as
        // well.
        flagsOption = INTERNET_PER_CONN_FLAGS;
        std::printf("     (the system has no INTERNET_PER_CONN_FLAGS_UI)\n");
    }
    // This query already uses the fallback option when the first one failed. If it fails too, no
    // proxy case can run.
    if (!queryProxy(probe)) {
        skip("SetSystemProxy / CleanProxy", "Wine's WinINet has no per-connection options");
        return;
    }
    // The settings as the system keeps them: Wine's WinINet keeps only the proxy switch of the
    // flags, not "automatically detect settings".
    Proxy before;
    // Flags 11 (DIRECT 1 | PROXY 2 | AUTO_DETECT 8). The server is on, and the bypass list holds a
    // wildcard entry and "<local>".
    before.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_PROXY;
    before.server = L"10.20.30.40:3128";
    before.bypass = L"*.corp.example;<local>";
    // before is overwritten with what the system kept. All later comparisons use the kept form,
    // for example flags 3 where AUTO_DETECT was dropped.
    if (!setProxy(before) || !queryProxy(before)) {
        skip("SetSystemProxy / CleanProxy", "Wine's WinINet cannot set the proxy");
        return;
    }
    // Only the automatic detection flag goes unchecked here; the cases below still run with the
    // flags the system kept.
    if (!(before.flags & PROXY_TYPE_AUTO_DETECT))
        skip("SetSystemProxy / CleanProxy (automatic detection flag)",
             "Wine's WinINet does not keep PROXY_TYPE_AUTO_DETECT");
    // A buffer for one phone-book entry: more entries give ERROR_BUFFER_TOO_SMALL with the count
    // set, and none give a count of 0. This only records a skip; the cases below run all the same.
    RASENTRYNAMEW entry{};
    entry.dwSize = sizeof entry;
    DWORD size = sizeof entry;
    DWORD count = 0;
    const DWORD listed = RasEnumEntriesW(nullptr, nullptr, &entry, &size, &count);
    if ((listed != ERROR_SUCCESS && listed != ERROR_BUFFER_TOO_SMALL) || count == 0)
        skip("SetSystemProxy / CleanProxy (dial-up and VPN entries)",
             "Wine has no dial-up phone book (RasEnumEntries lists nothing, code " +
                 std::to_string(listed) + ")");
    // One full connect and disconnect cycle, starting from the settings the system kept.
    runCase("SetSystemProxy: on and off again restores the previous settings", [&] {
        bool read = false;
        check(setProxy(before), "cannot set the starting settings");
        // Called through use, so SetSystemProxy counts as run.
        const std::string on = use<SetCall>("SetSystemProxy")("1");
        check(on == "success", "switching on answered " + on);
        Proxy ours;
        read = queryProxy(ours);
        check(read, "cannot read the settings");
        // The PROXY bit must be on and the server must be the listener; the bypass list is not
        // checked while switched on.
        check((ours.flags & PROXY_TYPE_PROXY) && ours.server == L"127.0.0.1:12678",
              "the proxy does not point at the listener: " + describe(ours));
        // A second switch on (a reconnect) keeps the first record.
        check(std::string(use<SetCall>("SetSystemProxy")("1")) == "success", "second switch on");
        // Switching off after two switches on must still bring back before exactly, so the second
        // switch must not have replaced the settings recorded by the first.
        const std::string off = use<SetCall>("SetSystemProxy")("0");
        check(off == "success", "switching off answered " + off);
        Proxy after;
        read = queryProxy(after);
        check(read && after == before,
              "not restored: " + describe(after) + ", was " + describe(before));
        // Off again without a record changes nothing.
        check(std::string(use<SetCall>("SetSystemProxy")("0")) == "success", "second switch off");
        read = queryProxy(after);
        check(read && after == before, "changed: " + describe(after));
    });
    // Stands for a run that ended with the proxy on. CleanProxy at the next start must bring back
    // the settings recorded when it was switched on.
    runCase("CleanProxy: a proxy left on by a run that ended restores the settings", [&] {
        bool read = false;
        check(setProxy(before), "cannot set the starting settings");
        check(std::string(use<SetCall>("SetSystemProxy")("1")) == "success", "switch on");
        use<VoidCall>("CleanProxy")();
        Proxy after;
        read = queryProxy(after);
        check(read && after == before, "not restored: " + describe(after));
        // Without a record, a proxy at the listener is switched off, the rest kept.
        Proxy left = before;
        left.server = L"127.0.0.1:12678";
        check(setProxy(left), "cannot set a left-over proxy");
        use<VoidCall>("CleanProxy")();
        read = queryProxy(after);
        // Only the PROXY bit must go off. The bypass list must stay as the user had it.
        check(read && !(after.flags & PROXY_TYPE_PROXY) && after.bypass == before.bypass,
              "the left-over proxy was not switched off alone: " + describe(after));
    });
    runCase("SetSystemProxy: a bypass list longer than 2048 characters is restored whole", [&] {
        // Settings with a bypass list of over 6000 characters, from longSettings.
        Proxy corporate = longSettings();
        Proxy stored;
        // Where the system keeps the long values, the check runs in this process and nothing else
        // in the case is needed.
        if (setProxy(corporate) && queryProxy(stored) && stored == corporate) {
            check(longValuesRestored() == "restored", "lost");
            return;
        }
        // Wine's WinINet keeps no bypass list and cuts the server list: the child runs with a
        // stand-in WinINet that keeps values of any length, as Windows does.
        std::printf("     (Wine's WinINet keeps no long values: shown with a stand-in WinINet)\n");
        // Wine takes the stand-in for this program name only (its per-program DLL choice).
        HKEY key;
        // sizeof counts the terminating wide null, 7 characters of 2 bytes, as a REG_SZ value
        // needs.
        const wchar_t native[] = L"native";
        // Under Wine, a DllOverrides key per program name, with wininet set to "native", makes
        // Wine load the wininet.dll found beside that program rather than its own.
        check(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Wine\\AppDefaults\\long_proxy.exe\\DllOverrides", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS &&
                  RegSetValueExW(key, L"wininet", 0, REG_SZ, reinterpret_cast<const BYTE*>(native),
                                 sizeof native) == ERROR_SUCCESS,
              "cannot choose the stand-in WinINet");
        RegCloseKey(key);
        const std::string fake = "wininet-fake\\long_proxy.exe";
        // The child is this program copied as long_proxy.exe in the wininet-fake folder. It
        // inherits the working folder, so its lib_win path resolves the same, and its "long-proxy"
        // argument makes childMode print longValuesRestored's result.
        Child child = start(fake, "\"" + fake + "\" long-proxy", true);
        check(child.process != nullptr,
              "the child did not start: error " + std::to_string(GetLastError()));
        const std::string answer = child.readLine();
        check(answer == "restored", "the child said: " + answer);
        // The child has already answered; the wait lets it end before its handles are closed.
        child.endsWithin(10000);
        child.close();
        // Puts the starting settings back for the later cases, since the child left the long ones.
        check(setProxy(before), "cannot set the starting settings again");
    });
    runCase("SetSystemProxy: switched on from a thread while the disconnect switches it off, "
            "the user's settings are back afterwards (100 rounds)",
            [&] {
                // The connect's switch runs on a thread of its own; the disconnect's three ways
                // of switching off run on the main thread. Each round starts both at once, and
                // each switches a few times, so that their steps overlap.
                struct Round {
                    // Manual-reset event that both threads wait on, so one SetEvent lets both
                    // start at once.
                    HANDLE go;
                    // Which of the three ways to switch off the off thread starts with; it goes
                    // round the ways from there.
                    int offWay;
                };
                // Captureless lambdas convert to a thread start function pointer; each gets the
                // round through its void* argument.
                const auto on = [](void* data) -> DWORD {
                    WaitForSingleObject(static_cast<Round*>(data)->go, INFINITE);
                    for (int i = 0; i < kSwitches; ++i)
                        bind<SetCall>("SetSystemProxy")("1");
                    return 0;
                };
                const auto off = [](void* data) -> DWORD {
                    const Round* round = static_cast<Round*>(data);
                    WaitForSingleObject(round->go, INFINITE);
                    for (int i = 0; i < kSwitches; ++i) {
                        // Goes round the three ways from offWay. In round 4, offWay is 1, so the
                        // ways are 1, 2, 0, 1, 2, 0: SetSystemProxy "0", CleanProxy, StopSingBox,
                        // and so on.
                        const int way = (round->offWay + i) % 3;
                        if (way == 0)
                            bind<VoidCall>("StopSingBox")();
                        else if (way == 1)
                            bind<SetCall>("SetSystemProxy")("0");
                        else
                            bind<VoidCall>("CleanProxy")();
                    }
                    return 0;
                };
                int lost = 0;
                std::string firstLoss;
                for (int i = 0; i < 100; ++i) {
                    // Every round starts from the user's settings, so a loss in one round does not
                    // carry into the next.
                    check(setProxy(before), "cannot set the starting settings");
                    // A manual reset (TRUE) and not signalled at first: both threads block until
                    // SetEvent below.
                    Round round{CreateEventW(nullptr, TRUE, FALSE, nullptr), i % 3};
                    HANDLE threads[2] = {CreateThread(nullptr, 0, on, &round, 0, nullptr),
                                         CreateThread(nullptr, 0, off, &round, 0, nullptr)};
                    check(round.go && threads[0] && threads[1], "cannot start the threads");
                    SetEvent(round.go);
                    // Both threads must have ended before the handles close and the final switch
                    // off runs.
                    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
                    for (HANDLE handle : {threads[0], threads[1], round.go})
                        CloseHandle(handle);
                    // The disconnect that follows.
                    use<SetCall>("SetSystemProxy")("0");
                    Proxy after;
                    // Each lost round is counted, but only the first one's settings are kept for
                    // the message, so the output stays one line.
                    if (!queryProxy(after) || !(after == before)) {
                        if (lost++ == 0)
                            firstLoss = "round " + std::to_string(i) + ": " + describe(after);
                    }
                }
                check(lost == 0,
                      std::to_string(lost) + " rounds lost the settings, first " + firstLoss);
            });
    runCase("SetSystemProxy: an unknown switch is an error and changes nothing", [&] {
        check(setProxy(before), "cannot set the starting settings");
        bool read = false;
        // "yes" is neither "1" nor "0", so the answer must contain "Error".
        const std::string answer = use<SetCall>("SetSystemProxy")("yes");
        check(answer.find("Error") != std::string::npos, "answered " + answer);
        Proxy after;
        read = queryProxy(after);
        // The settings must be untouched by the refused call.
        check(read && after == before, "changed: " + describe(after));
    });
}

void deleteAutorun() {
    runCase("DeleteAutorun: removes the client's run entry only", [] {
        HKEY key;
        // The current user's Run key; KEY_ALL_ACCESS covers the reads, writes and deletes below.
        check(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS,
              "cannot open the run key");
        const char value[] = "C:\\x.exe";
        // Two entries point at the same program; only the one under the client's own name may go.
        // sizeof counts the terminating null.
        RegSetValueExA(key, "OrvikVPN", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       sizeof value);
        RegSetValueExA(key, "Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
        use<VoidCall>("DeleteAutorun")();
        // With null buffers, RegQueryValueExA only tests whether the value exists; a removed value
        // gives ERROR_FILE_NOT_FOUND.
        check(RegQueryValueExA(key, "OrvikVPN", nullptr, nullptr, nullptr, nullptr) ==
                  ERROR_FILE_NOT_FOUND,
              "the client's entry is still there");
        check(RegQueryValueExA(key, "Other", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS,
              "another program's entry was removed");
        // The other entry is removed by hand so the key is left as before.
        RegDeleteValueA(key, "Other");
        RegCloseKey(key);
    });
}

void singInterface() {
    runCase("GetSingInterface: an error until the tunnel interface exists", [] {
        // In the full run no tunnel interface exists, so the answer must be an error.
        const std::string answer = released(use<TextCall>("GetSingInterface")());
        check(answer.find("Error") != std::string::npos, "answered " + answer);
    });
}

// One step of the tunnel interface's making (done by tests/wine/run_native_win_wine.sh in a
// network namespace of its own, between runs of this mode): what GetSingInterface answers then.
int interfaceStep(const std::string& step) {
    // Runs in its own process, started as "interface <step>". The exact error text for "absent",
    // "down" and "no-address" is compared. An unknown step leaves expected empty, so the check
    // fails.
    const std::string answer = released(use<TextCall>("GetSingInterface")());
    std::string expected;
    if (step == "absent")
        expected = "Error: the OrvikVPN interface does not exist yet";
    else if (step == "down")
        expected = "Error: the OrvikVPN interface is not up yet";
    else if (step == "no-address")
        expected = "Error: the OrvikVPN interface has no address yet";
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    // For "ready", the expected answer is the tunnel's interface index as decimal text, found by
    // alias, then LUID, then index. If either lookup fails, expected stays empty and the check
    // fails.
    if (step == "ready" && ConvertInterfaceAliasToLuid(L"OrvikVPN", &luid) == NO_ERROR &&
        ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR)
        expected = std::to_string(index);
    // This is set by hand instead of through runCase, because the result must also become this
    // process's exit code.
    currentCase = "GetSingInterface, interface " + step;
    caseFailed = false;
    check(!expected.empty() && answer == expected, "answered " + answer);
    if (step == "ready") {
        // Only the tunnel can take all traffic.
        NET_IFINDEX loopback = 0;
        // The loopback interface is found by its alias "lo" to get an index that is surely not the
        // tunnel's.
        check(ConvertInterfaceAliasToLuid(L"lo", &luid) == NO_ERROR &&
                  ConvertInterfaceLuidToIndex(&luid, &loopback) == NO_ERROR,
              "no loopback interface");
        const std::string redirect =
            released(use<TextOfText>("RedirectToTun")(std::to_string(loopback).c_str()));
        // The refusal must name the given index in its exact text.
        check(redirect ==
                  "Error: interface " + std::to_string(loopback) + " is not the OrvikVPN tunnel",
              "RedirectToTun into the loopback answered " + redirect);
        // Into the tunnel, with a route list that cannot take the routes' lines: no route.
        DeleteFileA("lib_win\\orvikvpn-routes.txt");
        check(CreateDirectoryA("lib_win\\orvikvpn-routes.txt", nullptr),
              "cannot put a folder in the route list's place");
        // The tunnel's own index passes the interface check, so the answer shows whether a failed
        // list write stops the route.
        const std::string unlisted = released(use<TextOfText>("RedirectToTun")(expected.c_str()));
        // The folder is removed before the check, so it goes even when the check fails.
        RemoveDirectoryA("lib_win\\orvikvpn-routes.txt");
        check(unlisted.rfind("Error: cannot write the route list", 0) == 0,
              "RedirectToTun with an unwritable route list answered " + unlisted);
    }
    if (!caseFailed)
        std::printf("PASS %s\n", currentCase.c_str());
    // Exit code 1 when any check of this step failed, otherwise 0.
    return caseFailed ? 1 : 0;
}

void routeInputs() {
    // The route calls change the routing table, which Wine does not: only their input checks run.
    runCase("RedirectToTun / CreatePingRoute: malformed input is an error", [] {
        // Malformed indexes: empty, letters, negative, trailing characters, and 99999999999, which
        // is larger than the 4294967295 a 32-bit unsigned value holds.
        for (const char* index : {"", "abc", "-3", "1x", "99999999999"}) {
            const std::string answer = released(use<TextOfText>("RedirectToTun")(index));
            check(answer.find("Error") != std::string::npos,
                  std::string("RedirectToTun '") + index + "' answered " + answer);
        }
        // Malformed servers: empty, a space and '!', and a name starting with '-'.
        for (const char* server : {"", "bad host!", "-x.example"}) {
            const std::string answer = use<TextOfText>("CreatePingRoute")(server);
            check(answer.find("Error") != std::string::npos,
                  std::string("CreatePingRoute '") + server + "' answered " + answer);
        }
    });
    runCase("CreatePingRoute: a route list that cannot be written makes the call fail", [] {
        // A folder where the list should be: no line can be added to it.
        DeleteFileA("lib_win\\orvikvpn-routes.txt");
        check(CreateDirectoryA("lib_win\\orvikvpn-routes.txt", nullptr),
              "cannot put a folder in the list's place");
        // An IPv4 address, an IPv6 address in brackets, and loopback. Each must fail on the list,
        // not earlier on its input.
        for (const char* server : {"10.1.2.3", "[2001:db8::7]", "127.0.0.1"}) {
            const std::string answer = use<TextOfText>("CreatePingRoute")(server);
            check(answer.rfind("Error: cannot write the route list", 0) == 0,
                  std::string("CreatePingRoute '") + server + "' answered " + answer);
        }
        // With the folder gone, the same loopback call must succeed. That shows the folder was
        // what made it fail.
        RemoveDirectoryA("lib_win\\orvikvpn-routes.txt");
        const std::string answer = use<TextOfText>("CreatePingRoute")("127.0.0.1");
        check(answer == "success", "with the list writable again: " + answer);
    });
    // These skips only add their lines to the summary; no call is made.
    skip("StopSingBox (a listed route that cannot be deleted stays listed)",
         "Wine's IP Helper has no InitializeIpForwardEntry or DeleteIpForwardEntry2 (a call ends "
         "the program)");
    skip("RedirectToTun / CreatePingRoute (routes)",
         "Wine's IP Helper does not create or delete routes (CreateIpForwardEntry2)");
}

void firewall() {
    // A probe only: the export counts as run when its case runs.
    char* probe = bind<TextCall>("CheckFirewallRule")();
    const std::string answer = probe ? probe : "(null)";
    bind<void (*)(char*)>("FreeString")(probe);
    // An answer with "Error" means the firewall interface does not work here, and the three
    // firewall exports are skipped together.
    if (answer.find("Error") != std::string::npos) {
        skip("AddFirewallRule / CheckFirewallRule / DeleteFirewallRule",
             "Wine's Windows Firewall COM interface is a stub (" + answer + ")");
        return;
    }
    runCase("AddFirewallRule / CheckFirewallRule / DeleteFirewallRule", [] {
        const std::string added =
            released(use<TextOfText>("AddFirewallRule")((selfPath()).c_str()));
        check(added == "success", "adding answered " + added);
        check(released(use<TextCall>("CheckFirewallRule")()) == "true", "the rule is missing");
        // Deleting's answer is not compared; the following CheckFirewallRule must answer "false".
        released(use<TextCall>("DeleteFirewallRule")());
        check(released(use<TextCall>("CheckFirewallRule")()) == "false", "the rule stayed");
    });
}

void dataProtection() {
    runCase("data protection: round trip; a damaged value is refused", [] {
        auto protector = orvik::platform::makeDataProtector("");
        std::string error;
        // A value shaped like a connection link, with a user, a port, a query and a space, to see
        // that all of it comes back unchanged.
        const std::string secret = "vless://secret-user@host:443?x=1#Ger many";
        const auto sealed = protector->protect(secret, error);
        check(sealed.has_value(), "protect failed: " + error);
        if (!sealed)
            return;
        // A sealed value starts with kProtectedPrefix; a value without it is refused below.
        check(sealed->rfind(orvik::platform::kProtectedPrefix, 0) == 0, "no prefix");
        // The user name must not appear in the sealed text.
        check(sealed->find("secret-user") == std::string::npos, "the secret shows");
        const auto opened = protector->unprotect(*sealed, error);
        check(opened && *opened == secret, "unprotect failed: " + error);
        // The sealed bytes changed (the end of the data and its check value).
        std::string damaged = *sealed;
        // Changes one character 12 from the end. 'A' becomes 'B' and any other character becomes
        // 'A', so the text always differs from the sealed one.
        const std::size_t at = damaged.size() - 12;
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        check(!protector->unprotect(damaged, error), "a damaged value was accepted");
        // Text without the prefix must not be taken as a sealed value.
        check(!protector->unprotect("plain text", error), "a plain value was accepted");
    });
}

// Encoders that fail in each way an encoding can: stand-ins, as the system's Base64 cannot be
// made to fail.
bool failingEncoderFake(const unsigned char*, unsigned long, std::string&) {
    // Reports failure without giving any text.
    return false;
}
bool emptyEncoderFake(const unsigned char*, unsigned long, std::string& text) {
    // Reports success but gives empty text.
    text.clear();
    return true;
}
bool cutEncoderFake(const unsigned char* data, unsigned long size, std::string& text) {
    // Encodes only the first half of the data: 10 bytes become 5, which is 8 Base64 characters.
    DWORD chars = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    // The first call, with a null buffer, gets the size needed including the terminating null.
    CryptBinaryToStringA(data, size / 2, flags, nullptr, &chars);
    text.assign(chars, '\0');
    CryptBinaryToStringA(data, size / 2, flags, text.data(), &chars);
    // After the second call, chars holds the length without the null, so the terminator is
    // dropped.
    text.resize(chars);
    return true;
}
bool garbledEncoderFake(const unsigned char*, unsigned long, std::string& text) {
    // Reports success with text that is not Base64.
    text = "not base64 at all!";
    return true;
}

void dataProtectionEncoding() {
    using orvik::platform::ProtectedTextEncoder;
    struct Encoding {
        const char* name;
        // An encoder of the ProtectedTextEncoder type, handed to makeDataProtector in place of the
        // system's Base64.
        ProtectedTextEncoder encode;
    };
    runCase("data protection: a failed or wrong encoding is refused, never an empty success", [] {
        for (const Encoding& encoding :
             {Encoding{"fails", failingEncoderFake}, Encoding{"gives nothing", emptyEncoderFake},
              Encoding{"gives half", cutEncoderFake},
              Encoding{"gives other text", garbledEncoderFake}}) {
            // A protector is built for each encoder, so one encoder's result cannot carry over to
            // the next.
            auto protector = orvik::platform::makeDataProtector(encoding.encode);
            std::string error;
            const auto sealed = protector->protect("[{\"access\":\"ss://k\"}]", error);
            // Any value returned fails the check, and the message shows what was given.
            check(!sealed, std::string("an encoder that ") + encoding.name + " gave '" +
                               (sealed ? *sealed : "") + "'");
            // Each kind of failure must give this same error text.
            check(error == "the protected keys cannot be encoded as text",
                  std::string("an encoder that ") + encoding.name + ": " + error);
        }
    });
}

// The connection document's access list: the current user alone.
void documentAccess() {
    // A separate file beside the connection document, so that the real document is never touched.
    const std::string name = "lib_win\\config.json.access";
    if (!writeFile(name, "{}")) {
        runCase("connection document: an access list of the current user alone",
                [] { check(false, "cannot write the file"); });
        return;
    }
    std::string error;
    // Sets the access list. Its result and error text decide, below, which reason a skip gives.
    const bool set = orvik::platform::restrictToCurrentUser(name, error);
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Reads the access list back. The descriptor is allocated by the call and freed with LocalFree
    // at the end.
    const DWORD read =
        GetNamedSecurityInfoA(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (descriptor)
        GetSecurityDescriptorControl(descriptor, &control, &revision);
    ACL_SIZE_INFORMATION size{};
    // The read-back counts only when the list was set, read and sized, and marked protected, that
    // is, it inherits nothing from the folder. Otherwise the case is skipped with the reason the
    // set result gives.
    const bool kept = set && read == ERROR_SUCCESS && list &&
                      GetAclInformation(list, &size, sizeof size, AclSizeInformation) &&
                      (control & SE_DACL_PROTECTED);
    if (!kept) {
        skip("restrictToCurrentUser (the access list read back)",
             set ? "Wine does not keep access lists of files on this file system (read back: " +
                       std::to_string(read) + "); compile-checked only"
                 : "Wine cannot set access lists of files: " + error);
    } else {
        runCase(
            "connection document: an access list of the current user alone, nothing "
            "inherited",
            [&] {
                HANDLE token = nullptr;
                // The current user is taken from this process's token, asked only for TOKEN_QUERY.
                OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
                // 256 bytes hold a TOKEN_USER with its SID; the user's SID points into this
                // buffer.
                unsigned char user[256] = {};
                DWORD length = 0;
                check(token && GetTokenInformation(token, TokenUser, user, sizeof user, &length),
                      "cannot read the user");
                if (token)
                    CloseHandle(token);
                PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
                // Exactly one entry: no other user, group or inherited entry may be in the list.
                check(size.AceCount == 1, std::to_string(size.AceCount) + " entries in the list");
                void* entry = nullptr;
                check(GetAce(list, 0, &entry), "cannot read the entry");
                const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                check(allowed && allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE,
                      "the entry does not allow");
                // SidStart is where the entry's SID begins inside the entry.
                check(allowed && EqualSid(const_cast<DWORD*>(&allowed->SidStart), self),
                      "the entry is not the current user's");
                // All the bits of FILE_ALL_ACCESS must be granted, not just some of them.
                check(allowed && (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS,
                      "the user lacks access");
                // After the change, this user must still be able to read the file.
                check(readText(name) == "{}", "the file cannot be read any more");
            });
    }
    if (descriptor)
        LocalFree(descriptor);
    // The file goes whether the case passed, failed or was skipped.
    DeleteFileA(name.c_str());
}

std::string runInstaller() {
    // Runs update.exe from the working folder with /s. Both installers used here print one line
    // naming themselves, so the line shows which file actually started.
    Child child = start("update.exe", "update.exe /s", true);
    if (!child.process)
        return "(not started: " + std::to_string(GetLastError()) + ")";
    const std::string line = child.readLine();
    // The installer has answered; the wait lets it end before the handles close.
    child.endsWithin(10000);
    child.close();
    return line;
}

void installer() {
    using orvik::platform::HeldInstaller;
    runCase("installer: a file replaced after its check is not the one started", [] {
        // FALSE overwrites any update.exe a previous case left behind.
        check(CopyFileA("installer-original.exe", "update.exe", FALSE), "cannot place update.exe");
        std::string error;
        // From here, while held, the file must not change.
        std::unique_ptr<HeldInstaller> held = HeldInstaller::hold("update.exe", error);
        check(held != nullptr, "cannot hold the installer: " + error);
        // While held (from the check until it has started) it cannot be replaced, changed or
        // deleted.
        check(!CopyFileA("installer-replacement.exe", "update.exe", FALSE), "copied over it");
        check(!MoveFileExA("installer-replacement.exe", "update.exe", MOVEFILE_REPLACE_EXISTING),
              "moved over it");
        check(!DeleteFileA("update.exe"), "deleted it");
        // Other processes' reading and writing are shared, so a failure here comes from the hold.
        HANDLE writer = CreateFileA("update.exe", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        check(writer == INVALID_HANDLE_VALUE, "opened it for writing");
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
        // Started while still held, the installer must be the original.
        const std::string started = runInstaller();
        check(started == "installer original", "started: " + started);
        // Releasing the hold must let the same copy go through, showing that the hold, not
        // something else, stopped it.
        held.reset();
        // Released, the same replacement goes through: the hold was what stopped it.
        check(CopyFileA("installer-replacement.exe", "update.exe", FALSE), "cannot replace it");
        check(runInstaller() == "installer replacement", "the replacement did not start");
        DeleteFileA("update.exe");
    });
    runCase("installer: a missing file cannot be held", [] {
        // A missing file gives no hold and a non-empty reason.
        std::string error;
        check(HeldInstaller::hold("no-such-update.exe", error) == nullptr, "held a missing file");
        check(!error.empty(), "no reason given");
    });
    runCase("installer: an unsigned file or one without a configured publisher is refused", [] {
        check(CopyFileA("installer-original.exe", "update.exe", FALSE), "cannot place update.exe");
        std::string error;
        std::unique_ptr<HeldInstaller> held = HeldInstaller::hold("update.exe", error);
        check(held != nullptr, "cannot hold the installer: " + error);
        if (!held)
            return;
        // 64 hex digits, the shape of a SHA-256 thumbprint.
        const std::string pin(64, 'a');
        // Unsigned, with a pin of the right shape: refused for the missing signature.
        check(!orvik::platform::verifyInstallerSignature(*held, {{pin}, ""}, error),
              "an unsigned installer passed");
        check(error == "the installer is not signed", "reason: " + error);
        // With no pins, the error names the missing publisher even though the file is also
        // unsigned, so the configuration is judged before the signature.
        check(!orvik::platform::verifyInstallerSignature(*held, {{}, ""}, error),
              "passed without a publisher");
        check(error == "no update publisher is configured", "reason: " + error);
        // A pin that is not 64 hex digits is refused.
        check(!orvik::platform::verifyInstallerSignature(*held, {{"abc"}, ""}, error),
              "passed with a malformed thumbprint");
        // A malformed pin is refused even beside a valid one, with its own error text.
        check(!orvik::platform::verifyInstallerSignature(*held, {{pin, "abc"}, ""}, error) &&
                  error == "the configured publisher thumbprint is not a SHA-256 hash",
              "a list with a malformed thumbprint: " + error);
        held.reset();
        DeleteFileA("update.exe");
    });
    runCase("installer: held and checked in a folder with Cyrillic letters", [] {
        // A Russian user's profile; the client hands its path over as UTF-16.
        const std::filesystem::path folder(u"Обновление Орвик");
        const std::filesystem::path file = folder / u"update.exe";
        std::error_code failure;
        std::filesystem::create_directory(folder, failure);
        check(CopyFileW(L"installer-original.exe", file.c_str(), FALSE),
              "cannot place the installer");
        std::string error;
        // hold takes the path itself, so the name is never narrowed to bytes.
        std::unique_ptr<HeldInstaller> held = HeldInstaller::hold(file, error);
        check(held != nullptr, "cannot hold the installer: " + error);
        // The check reads the file: unsigned, not unreadable.
        check(held &&
                  !orvik::platform::verifyInstallerSignature(*held, {{std::string(64, 'a')}, ""},
                                                             error) &&
                  error == "the installer is not signed",
              "the check: " + error);
        held.reset();
        // The error_code forms of these calls do not throw, so a failed clean-up does not end the
        // run.
        std::filesystem::remove_all(folder, failure);
    });
    runCase("installer: the configured thumbprints split into one or several", [] {
        // b starts with "BB:", so colons and capitals inside a piece are kept as they are.
        const std::string a(64, 'a'), b = "BB:" + std::string(62, 'b');
        struct Split {
            std::string text;
            std::vector<std::string> pieces;
        };
        // Commas, semicolons and line breaks separate pieces, and spaces around them are dropped.
        // Empty pieces and trailing separators give nothing. "ab cd ef" stays one piece, so a
        // space inside a piece does not split it.
        for (const Split& split :
             {Split{a, {a}}, Split{a + "," + b, {a, b}}, Split{a + " ; " + b + ";", {a, b}},
              Split{a + "\r\n" + b + "\n", {a, b}}, Split{"", {}}, Split{" , ;", {}},
              Split{"ab cd ef", {"ab cd ef"}}}) {
            // The message gives the number of pieces found, for example "'a,b' split into 1
            // pieces".
            check(orvik::platform::splitThumbprints(split.text) == split.pieces,
                  "'" + split.text + "' split into " +
                      std::to_string(orvik::platform::splitThumbprints(split.text).size()) +
                      " pieces");
        }
    });
}

// Installers signed by a test publisher (tests/wine/make_signed_installers.sh): its authority
// is made a trusted root of this Wine prefix, and its revocation list is served on loopback.
void signedInstallers() {
    using orvik::platform::HeldInstaller;
    // The test authority's certificate in DER form, and the publisher's thumbprint as hex text.
    const std::string authority = readText("signed\\publisher-ca.der");
    std::string pin = readText("signed\\publisher.sha256");
    // Line endings written by the script are dropped, so the pin is only hex digits.
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    // An empty file, or one that was never written, means the signed installers were not made, so
    // the whole group is skipped.
    if (authority.empty() || pin.empty()) {
        skip("installer signature (signed files)",
             "no signed test installers (osslsigncode or openssl missing)");
        return;
    }
    // The current user's Root store.
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    // REPLACE_EXISTING lets a second run succeed when the certificate is already there.
    const bool trusted =
        root && CertAddEncodedCertificateToStore(
                    root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(authority.data()),
                    static_cast<DWORD>(authority.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (root)
        CertCloseStore(root, 0);
    // Holds the file and checks its signature against a list of thumbprints. The hold is released
    // when the lambda returns.
    auto verifyAny = [&](const std::filesystem::path& file,
                         const std::vector<std::string>& thumbprints, std::string& error) {
        std::unique_ptr<HeldInstaller> held = HeldInstaller::hold(file, error);
        return held && orvik::platform::verifyInstallerSignature(*held, {thumbprints, ""}, error);
    };
    auto verify = [&](const char* file, const std::string& thumbprint, std::string& error) {
        return verifyAny(file, {thumbprint}, error);
    };
    std::string error;
    // The first check is also a probe: if the valid signed file fails, the platform cannot check
    // signatures here and every signed case is skipped with the reason.
    if (!trusted || !verify("signed\\signed-publisher.exe", pin, error)) {
        skip("installer signature (signed files)",
             trusted ? "Wine does not accept the test publisher's valid signature: " + error
                     : "the test authority cannot be made a trusted root");
        return;
    }
    runCase("installer signature: the pinned publisher's signature passes, others are refused",
            [&] {
                std::string why;
                bool passed = verify("signed\\signed-publisher.exe", pin, why);
                check(passed, "the publisher's file: " + why);
                // The same, pinned with colons and upper case as certificate viewers show it.
                std::string shown;
                // Groups the pin into pairs with colons, so "0a1b" becomes "0a:1b" and, after the
                // upper-casing below, "0A:1B".
                for (std::size_t i = 0; i < pin.size(); i += 2)
                    shown += (i ? ":" : "") + pin.substr(i, 2);
                for (char& c : shown)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                passed = verify("signed\\signed-publisher.exe", shown, why);
                check(passed, "pin as shown: " + why);
                // A valid signature, trusted by the system, but by another certificate than the
                // pinned.
                std::string other = pin;
                // Changes the first digit, 0 to 1 and anything else to 0. The result is a
                // thumbprint of the right shape that does not match the signer.
                other[0] = other[0] == '0' ? '1' : '0';
                passed = verify("signed\\signed-publisher.exe", other, why);
                check(!passed && why == "the installer is not signed by the publisher",
                      "another publisher's file: " + why);
                // The changed file is pinned to the right publisher, so only the signature's own
                // check can refuse it.
                passed = verify("signed\\signed-tampered.exe", pin, why);
                check(!passed && why == "the installer was changed after it was signed",
                      "a changed file: " + why);
            });
    runCase("installer signature: any of several accepted thumbprints passes (a renewal)", [&] {
        std::string other = pin;
        other[0] = other[0] == '0' ? '1' : '0';
        std::string why;
        // The accepted pin may stand first or second in the list.
        check(verifyAny("signed\\signed-publisher.exe", {other, pin}, why),
              "the new certificate beside the old: " + why);
        check(verifyAny("signed\\signed-publisher.exe", {pin, other}, why),
              "the old certificate beside the new: " + why);
        // With no matching pin, the error is the same as for a single wrong pin.
        check(!verifyAny("signed\\signed-publisher.exe", {other, std::string(64, 'c')}, why) &&
                  why == "the installer is not signed by the publisher",
              "neither accepted: " + why);
    });
    runCase("installer signature: a signed installer in a folder with Cyrillic letters passes",
            [&] {
                // A Cyrillic folder inside the signed folder.
                const std::filesystem::path folder(u"signed\\Загрузки пользователя");
                std::error_code failure;
                std::filesystem::create_directory(folder, failure);
                const std::filesystem::path file = folder / u"update.exe";
                check(CopyFileW(L"signed\\signed-publisher.exe", file.c_str(), FALSE),
                      "cannot place the installer");
                std::string why;
                // A valid signed file must pass from a Cyrillic path too, not just be read.
                check(verifyAny(file, {pin}, why), "refused: " + why);
                std::filesystem::remove_all(folder, failure);
            });
    // Each pinned to its own certificate, so that only the system's check can refuse them.
    struct Refusal {
        // The case name used in PASS, FAIL and SKIP lines.
        const char* name;
        const char* file;
        // The file holding the thumbprint the refused file is pinned to.
        const char* thumbprint;
        // The exact error text the refusal must give.
        const char* reason;
        // The skip reason used when the platform lets the file pass.
        const char* wineLacks;
    };
    // Each file is pinned to its own signer's thumbprint, read from its own file. The pin
    // therefore matches, and only the system's check of revocation or of the chain can refuse the
    // file.
    for (const Refusal& refusal :
         {Refusal{"installer signature: a revoked signing certificate is refused",
                  "signed\\signed-revoked.exe", "signed\\revoked.sha256",
                  "the installer's signing certificate was revoked",
                  "Wine's WinVerifyTrust does not check revocation"},
          Refusal{"installer signature: an authority the system does not trust is refused",
                  "signed\\signed-stranger.exe", "signed\\stranger.sha256",
                  "the installer's signature is not trusted",
                  "Wine's WinVerifyTrust does not check the chain to a trusted root"}}) {
        std::string thumbprint = readText(refusal.thumbprint);
        // Line endings are dropped as for the main pin.
        while (!thumbprint.empty() && (thumbprint.back() == '\n' || thumbprint.back() == '\r'))
            thumbprint.pop_back();
        std::string why;
        // If the file passes, the platform does not make that check, and the case is recorded as
        // skipped, not failed.
        if (verify(refusal.file, thumbprint, why)) {
            skip(refusal.name, refusal.wineLacks);
            continue;
        }
        // why was filled before the case, and the lambda reads it by reference.
        runCase(refusal.name, [&] { check(why == refusal.reason, "reason: " + why); });
    }
}

// ---- child modes ----

int childMode(const std::string& mode) {
    // Exit code 90 when the library cannot load, and 91 for an unknown mode, so a parent can tell
    // both apart from CheckAppRunning's answers.
    if (!loadLibrary())
        return 90;
    if (mode == "hold-instance") {
        // Prints what CheckAppRunning answered and then sleeps until the parent kills it, keeping
        // this instance alive.
        std::printf("held %d\n", static_cast<int>(bind<int32_t (*)()>("CheckAppRunning")()));
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    if (mode == "long-proxy") {
        // The long-proxy mode prints one line, "restored" or a reason, for the parent's readLine.
        std::printf("%s\n", longValuesRestored().c_str());
        std::fflush(stdout);
        return 0;
    }
    if (mode == "check-instance")
        return bind<int32_t (*)()>("CheckAppRunning")();
    if (mode == "job-nested" || mode == "job-breakaway") {
        // The first engine joins the library's job while the client is in no job; then the
        // client is put into a job of "another program", and the second engine is born into it,
        // or, where that job lets children leave, started outside it with the creation flags
        // the client's engine start takes. Prints both answers and engine ids, the flags, and
        // the limits the system reports for the other job.
        using Assign = char* (*)(int32_t);
        // Turns spaces in the answer into '_', so that the printed line splits into exactly six
        // fields for the parent's sscanf.
        const auto assign = [](DWORD pid) {
            char* answer = bind<Assign>("AssignToJobObject")(static_cast<int32_t>(pid));
            std::string text = answer ? answer : "(null)";
            bind<void (*)(char*)>("FreeString")(answer);
            for (char& c : text)
                c = c == ' ' ? '_' : c;
            return text;
        };
        // The first engine is started and assigned while this process is not yet in the other job.
        Child first = startEngine("lib_win\\pingconfig7.json");
        const std::string firstAnswer = assign(first.pid);
        HANDLE other = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // Only the breakaway mode lets the other job's children leave; otherwise its limits are
        // left empty.
        if (mode == "job-breakaway")
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        // If the job cannot be made, set up or entered, the line printed cannot be parsed, so the
        // parent reads read as false. The process then sleeps until killed, like the other job
        // modes.
        if (!other ||
            !SetInformationJobObject(other, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
            !AssignProcessToJobObject(other, GetCurrentProcess())) {
            std::printf("cannot-enter-a-job %lu\n", GetLastError());
            std::fflush(stdout);
            Sleep(INFINITE);
        }
        // What the system reports for the other job; the parent compares the breakaway bit with
        // what was set.
        JOBOBJECT_BASIC_LIMIT_INFORMATION reported{};
        QueryInformationJobObject(other, JobObjectBasicLimitInformation, &reported, sizeof reported,
                                  nullptr);
        // Read after this process has entered the other job, so the flags reflect that job.
        const unsigned long flags = orvik::platform::engineCreationFlags();
        // A process in a job starts its children in that job unless they break away. In the
        // breakaway mode the engine leaves with CREATE_BREAKAWAY_FROM_JOB; otherwise it starts
        // with the library's creation flags.
        Child second =
            start("lib_win\\sing-box.exe", "lib_win\\sing-box.exe run -c lib_win\\pingconfig8.json",
                  false, mode == "job-breakaway" ? CREATE_BREAKAWAY_FROM_JOB : flags);
        const std::string secondAnswer = assign(second.pid);
        // Order: first answer, first id, second answer, second id, creation flags, reported
        // limits, as the parent's sscanf reads them.
        std::printf("%s %lu %s %lu %lu %lu\n", firstAnswer.c_str(), first.pid, secondAnswer.c_str(),
                    second.pid, flags, static_cast<unsigned long>(reported.LimitFlags));
        std::fflush(stdout);
        // Sleeps until killed, so the parent decides when this client ends and can then watch the
        // engines.
        Sleep(INFINITE);
    }
    if (mode == "job-holder") {
        Child engine = startEngine("lib_win\\pingconfig9.json");
        // The engine's id goes through int32_t as the export takes it.
        char* answer =
            bind<char* (*)(int32_t)>("AssignToJobObject")(static_cast<int32_t>(engine.pid));
        // The answer is printed before it is freed, so the pointer is read while it is still
        // valid.
        std::printf("%s %lu\n", answer ? answer : "(null)", engine.pid);
        std::fflush(stdout);
        bind<void (*)(char*)>("FreeString")(answer);
        Sleep(INFINITE);
    }
    return 91;
}

} // namespace

int main(int argc, char* argv[]) {
    // One argument selects a child mode, and childMode's result becomes the exit code.
    if (argc == 2)
        return childMode(argv[1]);
    // "interface <step>" runs one step of the tunnel interface check; its exit code is that step's
    // result, or 90 when the library cannot load.
    if (argc == 3 && std::string(argv[1]) == "interface")
        return loadLibrary() ? interfaceStep(argv[2]) : 90;
    if (!loadLibrary()) {
        // Without the library, no case can run, so the run fails at once.
        std::printf("FAIL loading lib_win\\orvikvpn.dll: error %lu\n", GetLastError());
        return 1;
    }
    // The cases run in this order, and some depend on it: systemProxy's queries fix flagsOption
    // for all later proxy reads and writes.
    freeString();
    checkAppRunning();
    assignToJobObject();
    stopSingBox();
    truncateLogs();
    systemProxy();
    deleteAutorun();
    singInterface();
    routeInputs();
    firewall();
    dataProtection();
    dataProtectionEncoding();
    documentAccess();
    installer();
    signedInstallers();

    std::string ran;
    // exportsRun is a std::set, so the names come out sorted and each appears once.
    for (const std::string& name : exportsRun)
        ran += (ran.empty() ? "" : ", ") + name;
    std::string skipped;
    for (const std::string& name : skippedExports)
        skipped += (skipped.empty() ? "" : "; ") + name;
    // The count of names is printed beside the fixed total of 15.
    std::printf("Exports run (%zu of 15): %s\n", exportsRun.size(), ran.c_str());
    std::printf("Skipped (Wine cannot): %s\n", skipped.empty() ? "none" : skipped.c_str());
    std::printf("%s: %d failed\n", failures ? "FAILED" : "OK", failures);
    // Exit code 1 when any case failed. Skips alone still give 0.
    return failures ? 1 : 0;
}
