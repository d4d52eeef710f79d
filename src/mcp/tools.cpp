/*
 * Answers tool calls by querying the knowledge server and wrapping the reply as both indented text
 * and a structured object. call picks the method by tool name; search and listAgents each get the
 * shared client, run one request and turn an API error into a failed result. Arguments are read
 * without further checks, so they must have passed check before call runs.
 */
#include "mcp/tools.h"

#include <chrono>

#include "base/text.h"
#include "exitcodes/exitcodes.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_results.h"
#include "mcp/tool_schemas.h"
#include "models/json_util.h"
#include "oneshot/search.h"
#include "oneshot/server_errors.h"

namespace telvor::mcp {

TelvorTools::TelvorTools(config::TelvorCliConfig config, std::optional<base::Error> notConfigured,
                         ClientFactory makeClient)
    : config_(std::move(config)),
      notConfigured_(std::move(notConfigured)),
      makeClient_(std::move(makeClient)) {}

const Json& TelvorTools::list() const {
  return toolList();
}

std::optional<std::string> TelvorTools::check(std::string_view name, const Json& arguments) const {
  return checkToolArguments(name, arguments);
}

// The lock covers both the test and the creation, so concurrent first calls share one client. The
// caller gets its own shared_ptr and runs its request outside the lock.
std::shared_ptr<api::ClientAPI> TelvorTools::client() {
  std::lock_guard lock(clientMutex_);
  // Made on first use, so that starting the server and listing its tools costs no transport.
  if (!client_) client_ = makeClient_();
  return client_;
}

std::optional<Json> TelvorTools::call(std::string_view name, const Json& arguments,
                                      CallScope& scope) {
  if (notConfigured_) return failedCall(*notConfigured_);
  if (name == kSearchTool) return search(arguments, scope);
  if (name == kAskTool) return ask(arguments, scope);
  // Any name other than the two above ends here, so unknown names must be turned away earlier.
  return listAgents(scope);
}

std::optional<Json> TelvorTools::search(const Json& arguments, CallScope& scope) {
  oneshot::searchFlags flags;
  flags.query = arguments["query"].get<std::string>();
  if (const auto sources = arguments.find("sources"); sources != arguments.end()) {
    for (const auto& s : *sources) flags.sources.push_back(s.get<std::string>());
  }
  if (const auto days = arguments.find("days"); days != arguments.end()) {
    flags.days = *integerArgument(*days);
    flags.daysSet = true;
  }
  if (const auto agent = arguments.find("agent_id"); agent != arguments.end()) {
    flags.agentID = *integerArgument(*agent);
    flags.agentIDSet = true;
  }
  flags.defaultAgentID = config_.DefaultAgentID;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto request = oneshot::buildSearchRequest(flags, now);

  scope.progress("Searching...");
  auto response = client()->Search(scope.context(), request);
  // Tested before the response, so a cancelled call gives no result even when the request failed
  // or finished.
  if (scope.context().cancelled()) return std::nullopt;
  if (!response) return failedCall(oneshot::apiErrorToExit(response.error(), "search failed"));
  Json output = fitSearchOutput(oneshot::toJson(oneshot::toSearchOutput(std::move(*response))));
  std::string text = models::dumpJson(output, 2);
  return structuredResult(std::move(text), std::move(output));
}

std::optional<Json> TelvorTools::listAgents(CallScope& scope) {
  auto agents = client()->ListAgents(scope.context());
  if (scope.context().cancelled()) return std::nullopt;
  if (!agents) return failedCall(oneshot::apiErrorToExit(agents.error(), "failed to list agents"));
  Json list = Json::array();
  for (const auto& a : *agents) {
    list.push_back(Json{{"id", a.ID}, {"name", a.Name}, {"description", a.Description}});
  }
  Json output = Json{{"agents", std::move(list)}};
  std::string text = models::dumpJson(output, 2);
  return structuredResult(std::move(text), std::move(output));
}

Json fitSearchOutput(const Json& output, std::size_t limit) {
  auto fits = [limit](const Json& candidate) {
    // Counts code points, not bytes, in the same two-space form that search sends.
    return base::codePointCount(models::dumpJson(candidate, 2)) <= limit;
  };
  if (fits(output)) return output;
  const Json& results = output["results"];
  const std::size_t total = results.size();
  // Grown from the front, so the texts measured stay near the limit however long the whole is.
  auto withFirst = [&](std::size_t kept) {
    Json candidate = Json::object();
    candidate["results"] = Json::array();
    for (std::size_t i = 0; i < kept; ++i) candidate["results"].push_back(results[i]);
    // Part of the measured text, so the count itself is held within the limit.
    candidate["omitted"] = total - kept;
    return candidate;
  };
  // Stops short of the full number because the whole is already known not to fit. With five
  // results of which three fit, 1, 2 and 3 pass and 4 fails, so three are kept and omitted is 2. A
  // single oversized result gives an empty list with omitted 1.
  std::size_t kept = 0;
  while (kept + 1 < total && fits(withFirst(kept + 1))) ++kept;
  return withFirst(kept);
}

}  // namespace telvor::mcp
