// Where the client and the tool run: the engine and the native library are found beside the
// executable (lib_win/ of a build folder, or the installed library folder <prefix>/lib/orvik-vpn),
// and the working directory becomes a per-user folder whose lib_win/ holds the engine documents
// and logs next to links to the engine and the library. Nothing is ever written into the
// install folder or into the folder the program was started from. Plain C++ (no Qt).
#pragma once

#include <string>

namespace orvik::platform {

// The installed library folder, relative to the folder of the installed executables.
inline constexpr const char* kInstalledLibraryFolder = "../lib/orvik-vpn";
// The native library and the engine, as the working directory's lib_win/ names them.
inline constexpr const char* kLibraryFileName = "liborvikvpn.so";
inline constexpr const char* kEngineFileName = "sing-box";

struct RuntimeFolder {
    // The folder holding the engine and the native library (empty when none was found).
    std::string engineFolder;
    // The working directory chosen (empty when the current one is kept as it is).
    std::string workingFolder;
    // Why the working directory could not be set up; empty on success.
    std::string error;
};

// The folder of engine and library beside an executable in executableFolder: its lib_win/
// (a build folder) or the installed library folder. Empty when neither holds the library.
std::string engineFolderBeside(const std::string& executableFolder);

// The per-user folder: $XDG_STATE_HOME/orvik-vpn, else ~/.local/state/orvik-vpn. Empty when
// neither variable names an absolute folder.
std::string userStateFolder();

// Chooses and enters the working directory. A build folder's program started in a folder that
// already holds lib_win/ with the native library (the build folder itself, or a prepared test
// folder) keeps it, as it always has; every other start enters the per-user folder, made with
// mode 0700, and links the engine and the library found beside the executable into its
// lib_win/. When no library is found beside the executable, nothing changes.
RuntimeFolder enterRuntimeFolder(const std::string& executableFolder);

} // namespace orvik::platform
