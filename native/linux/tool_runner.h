// Runs a desktop tool (gsettings, kwriteconfig5, ...) with an argument vector, never through a
// shell, and collects what it prints.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvikvpn {

struct ToolResult {
    bool started = false;
    int exitCode = -1;  // -1 when it did not end by itself
    std::string output; // standard output, trailing white space removed
    std::string errors; // error output, trailing white space removed

    bool ok() const { return started && exitCode == 0; }
    // What went wrong, for a message.
    std::string failure() const;
};

// The full path of an executable of that name in PATH, or "".
std::string findInPath(const std::string& name);

// Runs arguments[0] (looked up in PATH) with the rest as its arguments, standard input from
// /dev/null; kills it when it has not ended within the time limit.
ToolResult runTool(const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace orvikvpn
