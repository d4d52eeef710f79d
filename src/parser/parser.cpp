// The stream packet parser.

#include "parser/parser.h"

#include <cstdint>

#include "models/json.h"
#include "parser/delta_line.h"
#include "parser/packet.h"
#include "parser/value_kinds.h"

namespace telvor::parser {

namespace {

using models::StreamEvent;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Buffers above this size are released after the line that needed them (lines may reach 1 MiB;
// the decoder's working memory is then ~15 times that).
constexpr std::size_t kKeepBytes = std::size_t{64} * 1024;

constexpr std::string_view kMalformed = "malformed stream data: ";

models::ErrorEvent malformed(std::string_view reason) {
  models::ErrorEvent event;
  event.Error = kMalformed;
  event.Error += reason;
  event.IsRetryable = false;
  return event;
}

std::shared_ptr<const nlohmann::json> rawData(simdjson::dom::object object) {
  return models::makeRawData(models::jsondom::toNlohmann(object));
}

}  // namespace

// --- Records by their field lists ----------------------------------------------------------
//
// A record inside a line (a placement, a search document) is read from its own field list, each
// member by the value rule of its type: an integer by `jsonInt`, a text by `jsonString`, an
// optional integer present whenever its key holds anything but null (so a text there gives 0),
// an optional text only when the value is text.

namespace {

void readValue(const MaybeValue& v, int64_t& out) {
  out = jsonInt(v);
}
void readValue(const MaybeValue& v, std::string& out) {
  out = jsonString(v);
}
void readValue(const MaybeValue& v, std::optional<int64_t>& out) {
  if (!isNullOrMissing(v)) {
    out = jsonInt(v);
  }
}
void readValue(const MaybeValue& v, std::optional<std::string>& out) {
  if (isString(v)) {
    out.emplace(stringView(v));
  }
}

// Reads the listed members of `out` (a zero value) from `object` in one pass; the last of
// repeated keys wins, and keys the record does not list are passed over.
template <typename Record>
void readRecord(simdjson::dom::object object, Record& out) {
  static constexpr auto kFields = Record::fields();
  for (auto item : object) {
    kFields.forEach([&](const auto& f) {
      if (item.key == f.key) {
        auto& member = out.*f.member;
        member = {};  // a repeated key: only the last one counts
        readValue(item.value, member);
      }
    });
  }
}

}  // namespace

// --- Readers --------------------------------------------------------------------------------
//
// Performance notes (g++ 12, measured): every event is built as a braced record and moved once
// into the optional that ParseStreamLine returns, with copy elision from there on; a
// default-constructed optional<StreamEvent>, or an alternative emplaced without arguments, is
// zero-filled first (a `rep stos` of ~150 bytes). The placement is written into the event in
// place: copying a just-built optional<Placement> stalls on store forwarding.

namespace {

using EventResult = std::optional<StreamEvent>;

template <typename Event>
EventResult make(Event&& event) {
  return EventResult(std::in_place, std::forward<Event>(event));
}

// The keys a packet's event may read, found in one pass (the last of repeated keys wins).
struct PacketFields {
  MaybeValue type, content, reasoning, stopReason, exception, citationNumber, documentID,
      finalDocuments, documents, queries, toolName, isInternetSearch, researchTask;

  explicit PacketFields(simdjson::dom::object packet) {
    for (auto field : packet) {
      std::string_view key = field.key;
      switch (key.size()) {  // dispatch on the length first: this runs for every packet
        case 4:
          if (key == "type") {
            type = field.value;
          }
          break;
        case 7:
          if (key == "content") {
            content = field.value;
          } else if (key == "queries") {
            queries = field.value;
          }
          break;
        case 9:
          if (key == "reasoning") {
            reasoning = field.value;
          } else if (key == "exception") {
            exception = field.value;
          } else if (key == "documents") {
            documents = field.value;
          } else if (key == "tool_name") {
            toolName = field.value;
          }
          break;
        case 11:
          if (key == "stop_reason") {
            stopReason = field.value;
          } else if (key == "document_id") {
            documentID = field.value;
          }
          break;
        case 13:
          if (key == "research_task") {
            researchTask = field.value;
          }
          break;
        case 15:
          if (key == "citation_number") {
            citationNumber = field.value;
          } else if (key == "final_documents") {
            finalDocuments = field.value;
          }
          break;
        case 18:
          if (key == "is_internet_search") {
            isInternetSearch = field.value;
          }
          break;
        default:
          break;
      }
    }
  }
};

std::vector<models::SearchDoc> searchDocsOf(const MaybeValue& value) {
  if (!value || value->type() != element_type::ARRAY) {
    return {};
  }
  return parseSearchDocs(simdjson::dom::array(*value));
}

std::vector<std::string> textsOf(const MaybeValue& value) {
  std::vector<std::string> texts;
  if (!value || value->type() != element_type::ARRAY) {
    return texts;
  }
  for (auto item : simdjson::dom::array(*value)) {
    if (item.type() == element_type::STRING) {
      texts.emplace_back(std::string_view(item));
    }
  }
  return texts;
}

// parsePacketObj without the placement: the event is built with none.
EventResult bareEvent(simdjson::dom::object packet) {
  const PacketFields f(packet);
  std::string_view type = isString(f.type) ? stringView(f.type) : std::string_view();
  using namespace models;
  constexpr std::nullopt_t kPlacement = std::nullopt;

  // Most lines of an answer are message deltas: test them first.
  if (type == "message_delta") {
    return make(MessageDeltaEvent{kPlacement, jsonString(f.content)});
  }
  if (type == "stop") {
    return make(StopEvent{kPlacement, optionalText(f.stopReason)});
  }
  if (type == "error") {
    std::string text = f.exception ? toString(f.exception) : std::string("Unknown error");
    return make(ErrorEvent{kPlacement, std::move(text), std::nullopt, true, 0});
  }
  if (type == "citation_info") {
    return make(CitationEvent{kPlacement, jsonInt(f.citationNumber), jsonString(f.documentID)});
  }
  if (type == "message_start") {
    return make(MessageStartEvent{kPlacement, searchDocsOf(f.finalDocuments)});
  }
  if (type == "reasoning_start") {
    return make(ReasoningStartEvent{kPlacement});
  }
  if (type == "reasoning_delta") {
    return make(ReasoningDeltaEvent{kPlacement, jsonString(f.reasoning)});
  }
  if (type == "reasoning_done") {
    return make(ReasoningDoneEvent{kPlacement});
  }
  if (type == "custom_tool_start") {
    std::string name = jsonString(f.toolName);
    if (name.empty()) {
      name = "Custom Tool";
    }
    return make(ToolStartEvent{kPlacement, std::string(type), std::move(name)});
  }
  if (type == "open_url_start" || type == "file_reader_start" || type == "python_tool_start" ||
      type == "image_generation_start") {
    return make(ToolStartEvent{kPlacement, std::string(type), deriveToolName(type)});
  }
  if (type == "search_tool_start") {
    return make(SearchStartEvent{kPlacement, boolOr(f.isInternetSearch, false)});
  }
  if (type == "search_tool_queries_delta") {
    return make(SearchQueriesEvent{kPlacement, textsOf(f.queries)});
  }
  if (type == "search_tool_documents_delta") {
    return make(SearchDocumentsEvent{kPlacement, searchDocsOf(f.documents)});
  }
  if (type == "research_agent_start") {
    return make(ResearchAgentStartEvent{kPlacement, jsonString(f.researchTask)});
  }
  if (type == "deep_research_plan_start") {
    return make(DeepResearchPlanStartEvent{kPlacement});
  }
  if (type == "deep_research_plan_delta") {
    return make(DeepResearchPlanDeltaEvent{kPlacement, jsonString(f.content)});
  }
  if (type == "intermediate_report_start") {
    return make(IntermediateReportStartEvent{kPlacement});
  }
  if (type == "intermediate_report_delta") {
    return make(IntermediateReportDeltaEvent{kPlacement, jsonString(f.content)});
  }
  return make(UnknownEvent{kPlacement, rawData(packet)});
}

// Writes the placement of `value` into `out`, in place (parsePlacement's rule).
void readPlacement(const MaybeValue& value, std::optional<models::Placement>& out) {
  if (!value || value->type() != element_type::OBJECT) {
    return;
  }
  readRecord(simdjson::dom::object(*value), out.emplace());
}

// Calls `set(std::optional<Placement>&)` on the event's placement (every packet event has one).
template <typename Set>
void setPlacement(StreamEvent& event, const Set& set) {
  std::visit(
      [&](auto& e) {
        if constexpr (requires { e.Placement; }) {
          set(e.Placement);
        }
      },
      event);
}

// The event of a packet and the placement value of its line, written into the event in place
// (copying a freshly built placement costs store-forwarding stalls on every packet).
EventResult packetEvent(simdjson::dom::object packet, const MaybeValue& placementValue) {
  EventResult event = bareEvent(packet);
  setPlacement(*event,
               [&](std::optional<models::Placement>& p) { readPlacement(placementValue, p); });
  return event;
}

// The event of a decoded line object. Its keys decide the shape, in this order: a session id
// without a placement opens the session; a reserved answer id names the messages; an error
// without a placement ends the answer; a placement with an object is a packet; anything else is
// kept as an unknown event with its raw data.
EventResult lineEvent(simdjson::dom::object object) {
  // One pass over the keys; a key that repeats keeps its last value. Presence, not value,
  // decides the shape.
  MaybeValue sessionID, placement, reserved, userMessage, error, stackTrace, retryable, obj;
  for (auto field : object) {
    std::string_view key = field.key;
    switch (key.size()) {  // dispatch on the length first: this loop runs for every line
      case 3:
        if (key == "obj") {
          obj = field.value;
        }
        break;
      case 5:
        if (key == "error") {
          error = field.value;
        }
        break;
      case 9:
        if (key == "placement") {
          placement = field.value;
        }
        break;
      case 11:
        if (key == "stack_trace") {
          stackTrace = field.value;
        }
        break;
      case 12:
        if (key == "is_retryable") {
          retryable = field.value;
        }
        break;
      case 15:
        if (key == "chat_session_id") {
          sessionID = field.value;
        } else if (key == "user_message_id") {
          userMessage = field.value;
        }
        break;
      case 29:
        if (key == "reserved_assistant_message_id") {
          reserved = field.value;
        }
        break;
      default:
        break;
    }
  }

  if (sessionID && !placement) {
    return make(models::SessionCreatedEvent{jsonString(sessionID)});
  }
  if (reserved) {
    std::optional<int64_t> user;
    if (!isNullOrMissing(userMessage)) {
      user = jsonInt(userMessage);
    }
    return make(models::MessageIDEvent{user, jsonInt(reserved)});
  }
  if (error && !placement) {
    return make(models::ErrorEvent{std::nullopt, jsonString(error), optionalText(stackTrace),
                                   boolOr(retryable, true), 0});
  }
  if (placement && obj) {
    if (obj->type() == element_type::OBJECT) {
      return packetEvent(simdjson::dom::object(*obj), placement);
    }
    return make(models::UnknownEvent{parsePlacement(placement), rawData(object)});
  }
  return make(models::UnknownEvent{std::nullopt, rawData(object)});
}

// The event of a decoded line: an object by its keys, a null as an empty unknown event, anything
// else malformed.
EventResult rootEvent(element root) {
  if (root.type() == element_type::OBJECT) {
    return lineEvent(simdjson::dom::object(root));
  }
  if (root.is_null()) {
    return make(models::UnknownEvent{});  // nothing to keep as raw data
  }
  return make(malformed(std::string("expected a JSON object, found ") +
                        std::string(models::jsondom::kindName(root))));
}

}  // namespace

std::optional<models::Placement> parsePlacement(const MaybeValue& value) {
  std::optional<models::Placement> placement;
  readPlacement(value, placement);
  return placement;
}

std::vector<models::SearchDoc> parseSearchDocs(simdjson::dom::array list) {
  std::vector<models::SearchDoc> docs;
  for (auto item : list) {
    if (item.type() == element_type::OBJECT) {
      readRecord(simdjson::dom::object(item), docs.emplace_back());
    }
  }
  return docs;
}

StreamEvent parsePacketObj(simdjson::dom::object packet,
                           std::optional<models::Placement> placement) {
  EventResult event = bareEvent(packet);
  setPlacement(*event, [&](std::optional<models::Placement>& p) { p = placement; });
  return std::move(*event);
}

std::optional<StreamEvent> decodeStreamLine(std::string_view line) {
  thread_local models::jsondom::LenientParser decoder;
  element root;
  if (auto error = decoder.parse(line, root)) {
    return make(malformed(models::jsondom::errorText(error)));
  }
  if (line.size() <= kKeepBytes) {
    return rootEvent(root);
  }
  // A huge line: read it, then give back the decoder's grown buffers.
  auto event = rootEvent(root);
  decoder.shrink(kKeepBytes);
  return event;
}

std::optional<StreamEvent> ParseStreamLine(std::string_view line) {
  std::string text;
  return ParseStreamLine(line, text);
}

std::optional<StreamEvent> ParseStreamLine(std::string_view line, std::string& text) {
  line = trimWhiteSpace(line);
  if (line.empty()) {
    return std::nullopt;
  }
  if (auto delta = parseDeltaLine(line, text)) {
    return delta;
  }
  return decodeStreamLine(line);
}

std::optional<StreamEvent> ParseStreamLine(std::string_view line, std::string& text,
                                           DeltaLineReader& deltas) {
  line = trimWhiteSpace(line);
  if (line.empty()) {
    return std::nullopt;
  }
  if (auto delta = deltas.read(line, text)) {
    return delta;
  }
  return decodeStreamLine(line);
}

bool isMalformedLine(const models::StreamEvent& event) {
  const auto* error = std::get_if<models::ErrorEvent>(&event);
  return error != nullptr && !error->Placement && !error->IsRetryable &&
         error->Error.starts_with(kMalformed);
}

}  // namespace telvor::parser
