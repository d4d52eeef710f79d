/*
 * Turns events of a streamed answer into progress text or an exit error, and finds the message a
 * follow-up attaches to. The functions share no state. Failures leave here already carrying an
 * exit code, chosen from the HTTP status or by apiErrorToExit.
 */
#include "oneshot/ask_events.h"

#include <fmt/format.h>

#include "exitcodes/exitcodes.h"
#include "oneshot/server_errors.h"

namespace telvor::oneshot {

std::vector<std::string> progressLines(const models::StreamEvent& event) {
  if (const auto* tool = std::get_if<models::ToolStartEvent>(&event)) {
    // A tool without a name leaves the chain and reaches the empty return at the end.
    if (!tool->ToolName.empty()) return {"Using " + tool->ToolName + "..."};
  } else if (const auto* queries = std::get_if<models::SearchQueriesEvent>(&event)) {
    std::vector<std::string> lines;
    lines.reserve(queries->Queries.size());
    // The escapes are the UTF-8 bytes of U+2192, a right arrow.
    for (const auto& q : queries->Queries) lines.push_back("  \xE2\x86\x92 " + q);
    return lines;
  } else if (std::holds_alternative<models::ReasoningStartEvent>(event)) {
    return {"Thinking..."};
  } else if (const auto* search = std::get_if<models::SearchStartEvent>(&event)) {
    return {search->IsInternetSearch ? "Searching the web..." : "Searching documents..."};
  } else if (const auto* docs = std::get_if<models::SearchDocumentsEvent>(&event)) {
    if (!docs->Documents.empty())
      return {fmt::format("Found {} documents", docs->Documents.size())};
  }
  return {};
}

base::Error askFailure(const models::ErrorEvent& event) {
  if (event.StatusCode == 0) return exitcodes::New(exitcodes::Code::General, event.Error);
  return exitcodes::New(exitcodes::ForHTTPStatus(event.StatusCode), event.Error);
}

base::Result<int64_t> followUpParent(const api::ClientAPI& client, const base::Context& ctx,
                                     const std::string& id) {
  auto session = client.GetChatSession(ctx, id);
  if (!session) return base::fail(apiErrorToExit(session.error(), "failed to load chat session"));
  // Must come before back(), which is undefined on an empty vector.
  if (session->Messages.empty()) return int64_t{-1};
  return session->Messages.back().MessageID;
}

}  // namespace telvor::oneshot
