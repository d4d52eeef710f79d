#pragma once
// JSON mapping of the server records and stream events.
//
// Encoding: `toJson` gives a `nlohmann::ordered_json` whose keys follow the declared field order,
// with each field's null / left-out-when-empty rule applied; `ErrorEvent::StatusCode` is never
// written; `UnknownEvent::RawData` is written with its keys sorted (at every level). Dump it with
// `base::dumpJson` (compact, or indented by 2). `encodeEventLine` gives the one-line
// {"type": ..., "event": ...} record of `ask --json`.
//
// Decoding: `decode<T>(text)` reads one JSON document into a record by these rules: a
// missing key or null gives an absent optional or the zero value, unknown keys are ignored, the
// last of duplicate keys wins, invalid UTF-8 becomes U+FFFD. A value of the wrong kind for its
// field (text for an integer, 1.5 for an integer, ...) or unreadable JSON is a decoding error.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/events.h"
#include "models/records.h"

namespace telvor::models {

// --- Encoding -------------------------------------------------------------------------------

nlohmann::ordered_json toJson(const Placement& v);
nlohmann::ordered_json toJson(const SearchDoc& v);
nlohmann::ordered_json toJson(const AgentSummary& v);
nlohmann::ordered_json toJson(const ChatSessionDetails& v);
nlohmann::ordered_json toJson(const ChatMessageDetail& v);
nlohmann::ordered_json toJson(const ChatSessionDetailResponse& v);
nlohmann::ordered_json toJson(const SearchRequest& v);
nlohmann::ordered_json toJson(const SearchResult& v);
nlohmann::ordered_json toJson(const SearchResponse& v);
nlohmann::ordered_json toJson(const UserFileSnapshot& v);
nlohmann::ordered_json toJson(const CategorizedFilesSnapshot& v);
nlohmann::ordered_json toJson(const FileDescriptorPayload& v);
nlohmann::ordered_json toJson(const ChatSessionCreationInfo& v);
nlohmann::ordered_json toJson(const SendMessagePayload& v);
nlohmann::ordered_json toJson(const ChatSessionsResponse& v);
nlohmann::ordered_json toJson(const RenameChatSessionRequest& v);
nlohmann::ordered_json toJson(const RenameChatSessionResponse& v);

nlohmann::ordered_json toJson(const SessionCreatedEvent& v);
nlohmann::ordered_json toJson(const MessageIDEvent& v);
nlohmann::ordered_json toJson(const StopEvent& v);
nlohmann::ordered_json toJson(const ErrorEvent& v);
nlohmann::ordered_json toJson(const MessageStartEvent& v);
nlohmann::ordered_json toJson(const MessageDeltaEvent& v);
nlohmann::ordered_json toJson(const SearchStartEvent& v);
nlohmann::ordered_json toJson(const SearchQueriesEvent& v);
nlohmann::ordered_json toJson(const SearchDocumentsEvent& v);
nlohmann::ordered_json toJson(const ReasoningStartEvent& v);
nlohmann::ordered_json toJson(const ReasoningDeltaEvent& v);
nlohmann::ordered_json toJson(const ReasoningDoneEvent& v);
nlohmann::ordered_json toJson(const CitationEvent& v);
nlohmann::ordered_json toJson(const ToolStartEvent& v);
nlohmann::ordered_json toJson(const DeepResearchPlanStartEvent& v);
nlohmann::ordered_json toJson(const DeepResearchPlanDeltaEvent& v);
nlohmann::ordered_json toJson(const ResearchAgentStartEvent& v);
nlohmann::ordered_json toJson(const IntermediateReportStartEvent& v);
nlohmann::ordered_json toJson(const IntermediateReportDeltaEvent& v);
nlohmann::ordered_json toJson(const UnknownEvent& v);
nlohmann::ordered_json toJson(const StreamEvent& v);

// A JSON list of records, in order (an empty vector gives []).
template <typename T>
nlohmann::ordered_json toJson(const std::vector<T>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : list) {
    out.push_back(toJson(item));
  }
  return out;
}

// Compact JSON text of a record or event (no final newline).
template <typename T>
std::string encodeCompact(const T& value) {
  return toJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON text indented by two spaces per level (no final newline).
template <typename T>
std::string encodeIndented(const T& value) {
  return toJson(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The `ask --json` line of an event: {"type":<EventType>,"event":<the event>}, compact, without
// the final newline.
std::string encodeEventLine(const StreamEvent& event);

// `RawData` of an `UnknownEvent` from a JSON object (keys end up sorted). A value that is not an
// object gives an absent raw data.
std::shared_ptr<const nlohmann::json> makeRawData(nlohmann::json object);

// --- Decoding -------------------------------------------------------------------------------

// Decodes one JSON document (white space around it allowed) into T. Defined for every record of
// records.h and for `std::vector<R>` of each record R (a JSON list; null gives an empty vector).
template <typename T>
base::Result<T> decode(std::string_view text);

}  // namespace telvor::models
