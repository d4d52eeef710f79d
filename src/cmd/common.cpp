/*
 * Loads the configuration and reports a missing setup as a NotConfigured error, which
 * requireClient passes on before it builds a client.
 */
#include "cmd/common.h"

#include "base/text.h"
#include "exitcodes/exitcodes.h"

namespace telvor::cmd {

using exitcodes::Code;

std::pair<config::TelvorCliConfig, std::optional<base::Error>> requireConfig() {
  auto config = config::Load();
  if (!config.IsConfigured()) {
    // The loaded configuration goes back beside the error, so a caller can carry on without a
    // token.
    return {config, exitcodes::New(Code::NotConfigured,
                                   "Telvor CLI is not configured\n"
                                   "  Set TELVOR_PAT (and optionally TELVOR_SERVER_URL), or run: "
                                   "telvor-cli chat to complete first-time setup")};
  }
  return {config, std::nullopt};
}

base::Result<ConfiguredClient> requireClient() {
  auto [config, err] = requireConfig();
  if (err) return base::fail(*err);
  return ConfiguredClient{config, api::NewClient(config)};
}

std::string shownServerText(std::string_view text, bool atTerminal) {
  return atTerminal ? base::neutralizeControls(text) : std::string(text);
}

int64_t outputLimit(bool flagGiven, int64_t flagValue, bool stdoutIsTerminal) {
  if (flagGiven) return flagValue;
  // 0 means no limit. A given flag wins even at 0, so an explicit 0 in a pipe lifts the 50000.
  return stdoutIsTerminal ? 0 : 50000;
}

}  // namespace telvor::cmd
