// A scripted stand-in for the orvikvpn library, for the failure paths that the real library
// cannot be made to take on demand. Each export answers from "lib_win/fake_script.json"
// (relative to the working directory): {"ExportName": ["first answer", "second", ...]}; the
// last answer repeats; an export absent from the script answers "success" ("0" for
// CheckAppRunning). Every call is appended to "lib_win/fake_calls.log" as "Name(argument)".
#include "orvikvpn.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

std::map<std::string, size_t>& callCounts() {
    static std::map<std::string, size_t> counts;
    return counts;
}

void record(const std::string& name, const std::string& argument) {
    std::ofstream("lib_win/fake_calls.log", std::ios::app) << name << '(' << argument << ")\n";
}

std::string answer(const std::string& name, const std::string& fallback) {
    std::ifstream in("lib_win/fake_script.json");
    auto script = nlohmann::json::parse(in, nullptr, false);
    size_t index = callCounts()[name]++;
    if (!script.is_object() || !script.contains(name) || !script[name].is_array() ||
        script[name].empty())
        return fallback;
    const auto& answers = script[name];
    const auto& chosen = answers[std::min(index, answers.size() - 1)];
    return chosen.is_string() ? chosen.get<std::string>() : chosen.dump();
}

char* owned(const std::string& text) {
    return strdup(text.c_str());
}

char* kept(const std::string& text) {
    static std::string buffer;
    buffer = text;
    return buffer.data();
}

std::string text(const char* value) {
    return value ? value : "(null)";
}

} // namespace

extern "C" {

char* SetSystemProxy(const char* enable) {
    // A desktop whose settings service is slow: {"SetSystemProxyDelayMs": ["50"]}.
    const int delayMs = std::atoi(answer("SetSystemProxyDelayMs", "0").c_str());
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    record("SetSystemProxy", text(enable));
    return kept(answer("SetSystemProxy", "success"));
}
void StopSingBox(void) {
    record("StopSingBox", "");
}
void CleanProxy(void) {
    record("CleanProxy", "");
}
void DeleteAutorun(void) {
    record("DeleteAutorun", "");
}
char* AddFirewallRule(const char* path) {
    record("AddFirewallRule", text(path));
    return owned(answer("AddFirewallRule", "success"));
}
char* CheckFirewallRule(void) {
    record("CheckFirewallRule", "");
    return owned(answer("CheckFirewallRule", "true"));
}
char* DeleteFirewallRule(void) {
    record("DeleteFirewallRule", "");
    return owned(answer("DeleteFirewallRule", "success"));
}
char* CreatePingRoute(const char* server) {
    record("CreatePingRoute", text(server));
    return kept(answer("CreatePingRoute", "success"));
}
char* GetSingInterface(void) {
    record("GetSingInterface", "");
    return owned(answer("GetSingInterface", "1"));
}
char* RedirectToTun(const char* index) {
    record("RedirectToTun", text(index));
    return owned(answer("RedirectToTun", "success"));
}
char* AssignToJobObject(int32_t pid) {
    record("AssignToJobObject", std::to_string(pid));
    return owned(answer("AssignToJobObject", "success"));
}
int32_t CheckAppRunning(void) {
    record("CheckAppRunning", "");
    return std::atoi(answer("CheckAppRunning", "0").c_str());
}
void TruncateSingLog(void) {
    record("TruncateSingLog", "");
}
void TruncateDllLog(void) {
    record("TruncateDllLog", "");
}
void FreeString(char* value) {
    record("FreeString", text(value));
    std::free(value);
}

} // extern "C"
