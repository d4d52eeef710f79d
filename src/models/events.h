#pragma once
// The typed events of a streamed chat answer and `StreamEvent`, their closed union.
//
// Each event is a plain record with `EventType()`, which returns its type name ("message_delta",
// "stop", ...). Consumers tell events apart with `std::get_if` / `std::visit`; everything the
// stream parser does not recognise arrives as `UnknownEvent`. The JSON mapping is in
// models/json.h. Every event but `SessionCreatedEvent` and `MessageIDEvent` carries an optional
// `Placement` as its first field (written under "placement" only when present).

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/records.h"

namespace telvor::models {

// The id of the chat session the server opened for a message sent without one.
struct SessionCreatedEvent {
  std::string ChatSessionID;  // "chat_session_id"

  static constexpr std::string_view kType = "session_created";
  std::string_view EventType() const { return kType; }
  bool operator==(const SessionCreatedEvent&) const = default;
};

// The ids of the user's message and of the answer being produced (a follow-up message names the
// latter as its parent).
struct MessageIDEvent {
  std::optional<int64_t> UserMessageID;  // "user_message_id", left out when absent
  int64_t ReservedAgentMessageID = 0;    // "reserved_assistant_message_id"

  static constexpr std::string_view kType = "message_id_info";
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageIDEvent&) const = default;
};

struct StopEvent {
  std::optional<::telvor::models::Placement> Placement;  // "placement", left out when absent
  std::optional<std::string> StopReason;                 // "stop_reason", left out when absent

  static constexpr std::string_view kType = "stop";
  std::string_view EventType() const { return kType; }
  bool operator==(const StopEvent&) const = default;
};

// A failure: reported by the server (top-level error line or error packet), an unreadable line,
// or a transport/HTTP failure of the streaming task.
struct ErrorEvent {
  std::optional<::telvor::models::Placement> Placement;  // "placement", left out when absent
  std::string Error;                                     // "error": the text shown to the user
  std::optional<std::string> StackTrace;                 // "stack_trace", left out when absent
  bool IsRetryable = false;                              // "is_retryable", always written
  // The HTTP status when the failure came from the HTTP exchange, 408 for a client-side time-out,
  // 0 otherwise. Never written in JSON.
  int64_t StatusCode = 0;

  static constexpr std::string_view kType = "error";
  std::string_view EventType() const { return kType; }
  bool operator==(const ErrorEvent&) const = default;
};

struct MessageStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<SearchDoc> Documents;  // "documents", left out when empty

  static constexpr std::string_view kType = "message_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageStartEvent&) const = default;
};

struct MessageDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;  // "content"

  static constexpr std::string_view kType = "message_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageDeltaEvent&) const = default;
};

struct SearchStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  bool IsInternetSearch = false;  // "is_internet_search"

  static constexpr std::string_view kType = "search_tool_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchStartEvent&) const = default;
};

struct SearchQueriesEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<std::string> Queries;  // "queries", written as null when there are none

  static constexpr std::string_view kType = "search_tool_queries_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchQueriesEvent&) const = default;
};

struct SearchDocumentsEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<SearchDoc> Documents;  // "documents", written as null when there are none

  static constexpr std::string_view kType = "search_tool_documents_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchDocumentsEvent&) const = default;
};

struct ReasoningStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "reasoning_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningStartEvent&) const = default;
};

struct ReasoningDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Reasoning;  // "reasoning"

  static constexpr std::string_view kType = "reasoning_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningDeltaEvent&) const = default;
};

struct ReasoningDoneEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "reasoning_done";
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningDoneEvent&) const = default;
};

// Binds a citation number used in the answer text to a document id.
struct CitationEvent {
  std::optional<::telvor::models::Placement> Placement;
  int64_t CitationNumber = 0;  // "citation_number"
  std::string DocumentID;      // "document_id"

  static constexpr std::string_view kType = "citation_info";
  std::string_view EventType() const { return kType; }
  bool operator==(const CitationEvent&) const = default;
};

// A tool started. `Type` is the packet type that started it ("custom_tool_start",
// "open_url_start", ...), and is also what `EventType()` returns; `ToolName` is shown to the user.
struct ToolStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Type;      // "type"
  std::string ToolName;  // "tool_name"

  // A view of `Type`: valid while this event lives.
  std::string_view EventType() const { return Type; }
  bool operator==(const ToolStartEvent&) const = default;
};

struct DeepResearchPlanStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "deep_research_plan_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const DeepResearchPlanStartEvent&) const = default;
};

struct DeepResearchPlanDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;  // "content"

  static constexpr std::string_view kType = "deep_research_plan_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const DeepResearchPlanDeltaEvent&) const = default;
};

struct ResearchAgentStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string ResearchTask;  // "research_task"

  static constexpr std::string_view kType = "research_agent_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const ResearchAgentStartEvent&) const = default;
};

struct IntermediateReportStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "intermediate_report_start";
  std::string_view EventType() const { return kType; }
  bool operator==(const IntermediateReportStartEvent&) const = default;
};

struct IntermediateReportDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;  // "content"

  static constexpr std::string_view kType = "intermediate_report_delta";
  std::string_view EventType() const { return kType; }
  bool operator==(const IntermediateReportDeltaEvent&) const = default;
};

// A line or packet the parser did not recognise. `RawData` holds, unchanged, the decoded JSON
// object (absent for a line that was the literal null). It is an immutable, shared
// `nlohmann::json` object, whose keys are kept in sorted order (so it is written back sorted);
// events stay cheap to copy. Build one with `makeRawData` (models/json.h).
struct UnknownEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::shared_ptr<const nlohmann::json> RawData;  // "raw_data", left out when absent or empty

  static constexpr std::string_view kType = "unknown";
  std::string_view EventType() const { return kType; }
  // Compares the placement and the raw data by value.
  bool operator==(const UnknownEvent& other) const;
};

// The closed set of the twenty stream events.
using StreamEvent =
    std::variant<SessionCreatedEvent, MessageIDEvent, StopEvent, ErrorEvent, MessageStartEvent,
                 MessageDeltaEvent, SearchStartEvent, SearchQueriesEvent, SearchDocumentsEvent,
                 ReasoningStartEvent, ReasoningDeltaEvent, ReasoningDoneEvent, CitationEvent,
                 ToolStartEvent, DeepResearchPlanStartEvent, DeepResearchPlanDeltaEvent,
                 ResearchAgentStartEvent, IntermediateReportStartEvent,
                 IntermediateReportDeltaEvent, UnknownEvent>;

// The event's type name (a view of static text, or of a `ToolStartEvent`'s `Type`).
std::string_view EventType(const StreamEvent& event);

// The event's placement, when it has one (never for `SessionCreatedEvent` and `MessageIDEvent`).
std::optional<Placement> placementOf(const StreamEvent& event);

}  // namespace telvor::models
