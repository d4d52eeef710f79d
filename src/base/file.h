#pragma once
// File helpers with errors as values.

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace telvor::base {

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// Creates a directory and its missing parents with `mode` (minus the umask); existing
// directories are left as they are.
Status mkdirAll(const std::string& path, mode_t mode);

// Writes the whole buffer to a descriptor, retrying on interruption.
Status writeAll(int fd, std::string_view data);

}  // namespace telvor::base
