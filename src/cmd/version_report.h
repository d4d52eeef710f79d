#pragma once
// The client and server version report of `telvor-cli --version`, and the upgrade warning that
// validate-config shares with it.

#include <string>
#include <string_view>

#include "base/context.h"
#include "cmd/command_tree.h"
#include "iostreams/iostreams.h"

namespace telvor::cmd {

// The client version line's text: the version, plus the short revision when there is one.
std::string fullVersion(const BuildInfo& build);

// Writes the client and server version report; never fails.
void printVersion(const iostreams::IOStreams& io, const base::Context& ctx, const BuildInfo& build);

// Logs the upgrade warning when the server's version parses and is below the supported minimum.
void warnIfBelowMinimum(std::string_view serverVersion);

}  // namespace telvor::cmd
