#pragma once
// The few operating-system calls the program needs, behind one small interface.

#include <optional>
#include <string>
#include <vector>

namespace telvor::platform {

// True when the descriptor is an interactive terminal.
bool isTerminal(int fd);

// The user's home directory, or nothing when it cannot be determined.
std::optional<std::string> homeDir();

// The directory for temporary files: $TMPDIR when set and not empty, else the system default.
std::string tempDir();

// The name of the null device.
const char* nullDevice();

// The full path of an executable found on PATH, or nothing.
std::optional<std::string> lookPath(const std::string& name);

// Starts `argv` detached from the terminal (no shell involved), with stdin/stdout/stderr on the
// null device. Returns the child's pid, or nothing when it could not be started.
std::optional<int> startDetached(const std::vector<std::string>& argv);

// Opens `url` in the user's browser: $BROWSER when set, otherwise xdg-open. True when the opener
// was started.
bool openBrowser(const std::string& url);

}  // namespace telvor::platform
