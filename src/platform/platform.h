#pragma once
// The few operating-system calls the program needs, behind one small interface.

#include <cstdio>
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

// The path of an executable: `name` itself when it holds a slash, otherwise the first match in
// an absolute PATH entry (empty and relative entries are skipped), or nothing.
std::optional<std::string> lookPath(const std::string& name);

// Ignores SIGPIPE in this process: when the reader of a pipe goes away (`| head`), writes fail,
// and callers ignore that, instead of the process being killed before it has cleaned up. Children
// started below get the default action back.
void ignoreBrokenPipes();

// True when writes to `out` have failed because nobody can read them any more: the reader of the
// pipe went away, or the descriptor is closed. A full disk is not that: output may resume.
bool readerGone(std::FILE* out);

// Runs `argv` (no shell; the program found with lookPath) with `env` as its whole environment and
// its streams on the null device (closed when the null device cannot be opened), and waits for it.
// Returns its exit status, or nothing when it could not be started or was killed.
std::optional<int> runQuietly(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env);

// Starts `argv` detached from the terminal (no shell; the program found with lookPath), with
// stdin/stdout/stderr on the null device. Returns the child's pid, or nothing when it could not be
// started.
std::optional<int> startDetached(const std::vector<std::string>& argv);

}  // namespace telvor::platform
