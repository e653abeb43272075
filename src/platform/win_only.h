// Windows-only steps of the client that Qt does not offer. Plain C++ (no Qt) so that they build
// with the mingw-w64 cross compiler and run under Wine in the Windows test.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

namespace orvik::platform {

// Gives the file an access list of its own that lets the current user alone in (full control),
// nothing inherited from its folder: a file under Program Files would otherwise be readable by
// every local user. False with error set when the list cannot be set.
bool restrictToCurrentUser(const std::filesystem::path& file, std::string& error);

// The process creation flags for an engine: CREATE_BREAKAWAY_FROM_JOB when the client runs in a
// job of another program that lets children leave it (so that the engine can join the library's
// job, which systems before Windows 8 cannot nest), else 0.
unsigned long engineCreationFlags();

} // namespace orvik::platform

#endif
