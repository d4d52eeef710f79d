#include "cmd/common.h"

#include "api/errors.h"
#include "base/text.h"
#include "exitcodes/exitcodes.h"

namespace telvor::cmd {

using exitcodes::Code;

std::pair<config::TelvorCliConfig, std::optional<base::Error>> requireConfig() {
  auto config = config::Load();
  if (!config.IsConfigured()) {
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

base::Error apiErrorToExit(const base::Error& err, std::string_view context) {
  if (err.is<api::AuthError>()) {
    return exitcodes::Wrapf(Code::AuthFailure, err, "{}: {}", context, err.message());
  }
  if (const auto* api = err.as<api::TelvorAPIError>()) {
    Code code = exitcodes::ForHTTPStatus(api->StatusCode);
    // A failure that carries a success status must not end the process as a success.
    if (code == Code::Success) code = Code::General;
    return exitcodes::Wrapf(code, err, "{}: HTTP {}: {}", context, api->StatusCode, api->Detail);
  }
  // The server was reached; what it sent was more than the client reads.
  if (err.is<api::ResponseTooLargeError>()) {
    return exitcodes::Wrapf(Code::General, err, "{}: {}", context, err.message());
  }
  return exitcodes::Wrapf(Code::Unreachable, err, "{}: {}", context, err.message());
}

std::string shownServerText(std::string_view text, bool atTerminal) {
  return atTerminal ? base::neutralizeControls(text) : std::string(text);
}

int64_t outputLimit(bool flagGiven, int64_t flagValue, bool stdoutIsTerminal) {
  if (flagGiven) return flagValue;
  return stdoutIsTerminal ? 0 : 50000;
}

}  // namespace telvor::cmd
