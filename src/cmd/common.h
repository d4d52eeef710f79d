#pragma once
// What every server-facing command does first: check the configuration and build a client; and
// how server text is shown. A failed server call's exit code is oneshot::apiErrorToExit's.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "base/error.h"
#include "config/config.h"

namespace telvor::cmd {

// The effective configuration (always), and an error when no access token is configured.
std::pair<config::TelvorCliConfig, std::optional<base::Error>> requireConfig();

struct ConfiguredClient {
  config::TelvorCliConfig config;
  std::shared_ptr<api::Client> client;
};
base::Result<ConfiguredClient> requireClient();

// Server text as it may be shown: at a terminal it must not be able to drive it, while a pipe
// gets the bytes the server sent.
std::string shownServerText(std::string_view text, bool atTerminal);

// The output limit of ask and search: the flag's value when given, otherwise 50000 in a pipe and
// none at a terminal.
int64_t outputLimit(bool flagGiven, int64_t flagValue, bool stdoutIsTerminal);

}  // namespace telvor::cmd
