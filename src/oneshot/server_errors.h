#pragma once
// The exit code of a failed server call, shared by the commands and the MCP tools so that a tool's
// failure carries the code its command would end with.

#include <string_view>

#include "base/error.h"

namespace telvor::oneshot {

// An exit error for a failed server call: authentication problems, then HTTP statuses, then
// everything else as unreachable.
base::Error apiErrorToExit(const base::Error& err, std::string_view context);

}  // namespace telvor::oneshot
