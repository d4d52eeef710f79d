#pragma once
// The typed events of a streamed chat answer and `StreamEvent`, their closed union.
//
// Each event is a plain record with `EventType()`, which returns its type name ("message_delta",
// "stop", ...), and lists its JSON fields once in `fields()` (models/field.h). Consumers tell
// events apart with `std::get_if` / `std::visit`; everything the stream parser does not recognise
// arrives as `UnknownEvent`. The JSON mapping is in models/json.h. Every event but
// `SessionCreatedEvent` and `MessageIDEvent` carries an optional `Placement` as its first field
// (written under "placement" only when present).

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

// The optional placement every packet event starts with, left out when absent.
template <typename Event>
constexpr auto placementField() {
  return omitWhenEmpty("placement", &Event::Placement);
}

// The id of the chat session the server opened for a message sent without one.
struct SessionCreatedEvent {
  std::string ChatSessionID;

  static constexpr std::string_view kType = "session_created";
  static constexpr auto fields() {
    using E = SessionCreatedEvent;
    return fieldList(field("chat_session_id", &E::ChatSessionID));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const SessionCreatedEvent&) const = default;
};

// The ids of the user's message and of the answer being produced (a follow-up message names the
// latter as its parent).
struct MessageIDEvent {
  std::optional<int64_t> UserMessageID;
  int64_t ReservedAgentMessageID = 0;

  static constexpr std::string_view kType = "message_id_info";
  static constexpr auto fields() {
    using E = MessageIDEvent;
    return fieldList(omitWhenEmpty("user_message_id", &E::UserMessageID),
                     field("reserved_assistant_message_id", &E::ReservedAgentMessageID));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageIDEvent&) const = default;
};

struct StopEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::optional<std::string> StopReason;

  static constexpr std::string_view kType = "stop";
  static constexpr auto fields() {
    using E = StopEvent;
    return fieldList(placementField<E>(), omitWhenEmpty("stop_reason", &E::StopReason));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const StopEvent&) const = default;
};

// A failure: reported by the server (top-level error line or error packet), an unreadable line,
// or a transport/HTTP failure of the streaming task.
struct ErrorEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Error;  // the text shown to the user
  std::optional<std::string> StackTrace;
  bool IsRetryable = false;
  // The HTTP status when the failure came from the HTTP exchange, 408 for a client-side time-out,
  // 0 otherwise. Not in the field list: it never leaves the program.
  int64_t StatusCode = 0;

  static constexpr std::string_view kType = "error";
  static constexpr auto fields() {
    using E = ErrorEvent;
    return fieldList(placementField<E>(), field("error", &E::Error),
                     omitWhenEmpty("stack_trace", &E::StackTrace),
                     field("is_retryable", &E::IsRetryable));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const ErrorEvent&) const = default;
};

struct MessageStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<SearchDoc> Documents;

  static constexpr std::string_view kType = "message_start";
  static constexpr auto fields() {
    using E = MessageStartEvent;
    return fieldList(placementField<E>(), omitWhenEmpty("documents", &E::Documents));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageStartEvent&) const = default;
};

struct MessageDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;

  static constexpr std::string_view kType = "message_delta";
  static constexpr auto fields() {
    using E = MessageDeltaEvent;
    return fieldList(placementField<E>(), field("content", &E::Content));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const MessageDeltaEvent&) const = default;
};

struct SearchStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  bool IsInternetSearch = false;

  static constexpr std::string_view kType = "search_tool_start";
  static constexpr auto fields() {
    using E = SearchStartEvent;
    return fieldList(placementField<E>(), field("is_internet_search", &E::IsInternetSearch));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchStartEvent&) const = default;
};

struct SearchQueriesEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<std::string> Queries;

  static constexpr std::string_view kType = "search_tool_queries_delta";
  static constexpr auto fields() {
    using E = SearchQueriesEvent;
    return fieldList(placementField<E>(), nullWhenEmpty("queries", &E::Queries));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchQueriesEvent&) const = default;
};

struct SearchDocumentsEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::vector<SearchDoc> Documents;

  static constexpr std::string_view kType = "search_tool_documents_delta";
  static constexpr auto fields() {
    using E = SearchDocumentsEvent;
    return fieldList(placementField<E>(), nullWhenEmpty("documents", &E::Documents));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const SearchDocumentsEvent&) const = default;
};

struct ReasoningStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "reasoning_start";
  static constexpr auto fields() {
    using E = ReasoningStartEvent;
    return fieldList(placementField<E>());
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningStartEvent&) const = default;
};

struct ReasoningDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Reasoning;

  static constexpr std::string_view kType = "reasoning_delta";
  static constexpr auto fields() {
    using E = ReasoningDeltaEvent;
    return fieldList(placementField<E>(), field("reasoning", &E::Reasoning));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningDeltaEvent&) const = default;
};

struct ReasoningDoneEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "reasoning_done";
  static constexpr auto fields() {
    using E = ReasoningDoneEvent;
    return fieldList(placementField<E>());
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const ReasoningDoneEvent&) const = default;
};

// Binds a citation number used in the answer text to a document id.
struct CitationEvent {
  std::optional<::telvor::models::Placement> Placement;
  int64_t CitationNumber = 0;
  std::string DocumentID;

  static constexpr std::string_view kType = "citation_info";
  static constexpr auto fields() {
    using E = CitationEvent;
    return fieldList(placementField<E>(), field("citation_number", &E::CitationNumber),
                     field("document_id", &E::DocumentID));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const CitationEvent&) const = default;
};

// A tool started. `Type` is the packet type that started it ("custom_tool_start",
// "open_url_start", ...), and is also what `EventType()` returns; `ToolName` is shown to the user.
struct ToolStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Type;
  std::string ToolName;

  static constexpr auto fields() {
    using E = ToolStartEvent;
    return fieldList(placementField<E>(), field("type", &E::Type),
                     field("tool_name", &E::ToolName));
  }
  // A view of `Type`: valid while this event lives.
  std::string_view EventType() const { return Type; }
  bool operator==(const ToolStartEvent&) const = default;
};

struct DeepResearchPlanStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "deep_research_plan_start";
  static constexpr auto fields() {
    using E = DeepResearchPlanStartEvent;
    return fieldList(placementField<E>());
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const DeepResearchPlanStartEvent&) const = default;
};

struct DeepResearchPlanDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;

  static constexpr std::string_view kType = "deep_research_plan_delta";
  static constexpr auto fields() {
    using E = DeepResearchPlanDeltaEvent;
    return fieldList(placementField<E>(), field("content", &E::Content));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const DeepResearchPlanDeltaEvent&) const = default;
};

struct ResearchAgentStartEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string ResearchTask;

  static constexpr std::string_view kType = "research_agent_start";
  static constexpr auto fields() {
    using E = ResearchAgentStartEvent;
    return fieldList(placementField<E>(), field("research_task", &E::ResearchTask));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const ResearchAgentStartEvent&) const = default;
};

struct IntermediateReportStartEvent {
  std::optional<::telvor::models::Placement> Placement;

  static constexpr std::string_view kType = "intermediate_report_start";
  static constexpr auto fields() {
    using E = IntermediateReportStartEvent;
    return fieldList(placementField<E>());
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const IntermediateReportStartEvent&) const = default;
};

struct IntermediateReportDeltaEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::string Content;

  static constexpr std::string_view kType = "intermediate_report_delta";
  static constexpr auto fields() {
    using E = IntermediateReportDeltaEvent;
    return fieldList(placementField<E>(), field("content", &E::Content));
  }
  std::string_view EventType() const { return kType; }
  bool operator==(const IntermediateReportDeltaEvent&) const = default;
};

// A line or packet the parser did not recognise. `RawData` holds, unchanged, the decoded JSON
// object (absent for a line that was the literal null). It is an immutable, shared
// `nlohmann::json` object, whose keys are kept in sorted order (so it is written back sorted);
// events stay cheap to copy. Build one with `makeRawData` (models/json.h).
struct UnknownEvent {
  std::optional<::telvor::models::Placement> Placement;
  std::shared_ptr<const nlohmann::json> RawData;

  static constexpr std::string_view kType = "unknown";
  static constexpr auto fields() {
    using E = UnknownEvent;
    return fieldList(placementField<E>(), omitWhenEmpty("raw_data", &E::RawData));
  }
  std::string_view EventType() const { return kType; }
  // Compares the placement and the raw data by value.
  bool operator==(const UnknownEvent& other) const;
};

// The closed set of the twenty stream events: `StreamEvent` and the JSON mapping are made from
// this list.
using Events =
    TypeList<SessionCreatedEvent, MessageIDEvent, StopEvent, ErrorEvent, MessageStartEvent,
             MessageDeltaEvent, SearchStartEvent, SearchQueriesEvent, SearchDocumentsEvent,
             ReasoningStartEvent, ReasoningDeltaEvent, ReasoningDoneEvent, CitationEvent,
             ToolStartEvent, DeepResearchPlanStartEvent, DeepResearchPlanDeltaEvent,
             ResearchAgentStartEvent, IntermediateReportStartEvent, IntermediateReportDeltaEvent,
             UnknownEvent>;
using StreamEvent = Events::apply<std::variant>;

// The event's type name (a view of static text, or of a `ToolStartEvent`'s `Type`).
std::string_view EventType(const StreamEvent& event);

// The event's placement, when it has one (never for `SessionCreatedEvent` and `MessageIDEvent`).
std::optional<Placement> placementOf(const StreamEvent& event);

}  // namespace telvor::models
