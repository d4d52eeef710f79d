#pragma once
// The tools of the MCP server (search, ask, list_agents) over the knowledge server's client.
//
// Each tool sends what the matching command sends for the same options and reports a failure
// as that command would end: a tool result marked as an error whose first text is the
// command's error message and whose _meta carries its exit code.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/client.h"
#include "base/error.h"
#include "config/config.h"
#include "mcp/server.h"

namespace telvor::mcp {

// Longer texts are cut (ask) or lose whole results from their end (search).
inline constexpr std::size_t kMaxToolText = 25000;

class TelvorTools : public ToolHandler {
 public:
  using ClientFactory = std::function<std::shared_ptr<api::ClientAPI>()>;

  // `notConfigured` is the error every call reports when set; the client is made on first use.
  TelvorTools(config::TelvorCliConfig config, std::optional<base::Error> notConfigured,
              ClientFactory makeClient);

  const Json& list() const override;
  std::optional<std::string> check(std::string_view name, const Json& arguments) const override;
  std::optional<Json> call(std::string_view name, const Json& arguments, CallScope& scope) override;

 private:
  std::shared_ptr<api::ClientAPI> client();
  std::optional<Json> search(const Json& arguments, CallScope& scope);
  std::optional<Json> ask(const Json& arguments, CallScope& scope);
  std::optional<Json> listAgents(CallScope& scope);

  config::TelvorCliConfig config_;
  std::optional<base::Error> notConfigured_;
  ClientFactory makeClient_;
  std::mutex clientMutex_;
  std::shared_ptr<api::ClientAPI> client_;
};

// The answer text as the ask tool gives it: beyond `limit` characters it is cut at a character
// boundary and ends with a line saying so. `answer` holds at least the first `limit` + 1 of the
// answer's `total` characters. The flag tells whether it was cut.
std::pair<std::string, bool> cutAnswer(std::string_view answer, std::size_t total,
                                       std::size_t limit = kMaxToolText);

// The search output object whose two-space indented text fits `limit` characters: whole
// results dropped from the end, and "omitted" counting them, when the whole does not fit.
Json fitSearchOutput(const Json& output, std::size_t limit = kMaxToolText);

}  // namespace telvor::mcp
