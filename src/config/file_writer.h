#pragma once
// Replacing the configuration file so that a reader, or a crash half-way, only ever sees the old
// content or the new one, never an empty or partly written file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::config {

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`. When
// `path` is a symbolic link (a dotfile manager's), the file it leads to is replaced instead and
// the link stays. A `secret` file is owner-only afterwards whatever its mode was; any other file
// keeps the mode it had (a new one is owner-only). No temporary file outlives a failure.
base::Status replaceFile(const std::string& path, std::string_view data, bool secret);

}  // namespace telvor::config
