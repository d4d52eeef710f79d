// The stream packet parser (spec Part 3.5).

#include "parser/parser.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdint>

#include "models/json.h"
#include "parser/packet.h"

namespace telvor::parser {

namespace {

using models::StreamEvent;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Buffers above this size are released after the line that needed them (lines may reach 1 MiB;
// the decoder's working memory is then ~15 times that).
constexpr std::size_t kKeepBytes = 64 * 1024;

bool isString(const MaybeValue& v) { return v && v->type() == element_type::STRING; }
bool isBool(const MaybeValue& v) { return v && v->type() == element_type::BOOL; }
bool isNullOrMissing(const MaybeValue& v) { return !v || v->is_null(); }

std::string_view stringView(const MaybeValue& v) { return std::string_view(*v); }

std::optional<std::string> optionalText(const MaybeValue& v) {
  if (!isString(v)) return std::nullopt;
  return std::string(stringView(v));
}

bool boolOr(const MaybeValue& v, bool fallback) { return isBool(v) ? bool(*v) : fallback; }

models::ErrorEvent malformed(std::string_view reason) {
  models::ErrorEvent event;
  event.Error = "malformed stream data: ";
  event.Error += reason;
  event.IsRetryable = false;
  return event;
}

std::shared_ptr<const nlohmann::json> rawData(simdjson::dom::object object) {
  return models::makeRawData(models::jsondom::toNlohmann(object));
}

// The UTF-8 sequence of a Unicode White_Space character (other than ASCII) at `pos`, as its
// length, or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t left = s.size() - pos;
  if (left >= 2 && byte(pos) == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
  if (left >= 3 && byte(pos) == 0xE1 && byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) return 3;
  if (left >= 3 && byte(pos) == 0xE2 && byte(pos + 1) == 0x80) {
    unsigned char c = byte(pos + 2);
    if (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (left >= 3 && byte(pos) == 0xE2 && byte(pos + 1) == 0x81 && byte(pos + 2) == 0x9F) return 3;
  if (left >= 3 && byte(pos) == 0xE3 && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) return 3;
  return 0;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// --- Value rules ----------------------------------------------------------------------------

MaybeValue lookup(simdjson::dom::object object, std::string_view key) {
  MaybeValue found;
  for (auto field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

int64_t jsonInt(const MaybeValue& value) {
  if (!value) return 0;
  double d = 0;
  switch (value->type()) {
    case element_type::INT64: d = static_cast<double>(int64_t(*value)); break;
    case element_type::UINT64: d = static_cast<double>(uint64_t(*value)); break;
    case element_type::DOUBLE: d = double(*value); break;
    default: return 0;
  }
  // Truncation toward zero; values beyond the 64-bit range (which the server does not send)
  // saturate rather than being undefined.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::string jsonString(const MaybeValue& value) {
  if (!isString(value)) return {};
  return std::string(stringView(value));
}

std::string toString(const MaybeValue& value) {
  if (!value) return {};
  if (isString(value)) return std::string(stringView(value));
  return models::jsondom::toNlohmann(*value).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

std::string_view trimWhiteSpace(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    if (isAsciiSpace(text.front())) {
      text.remove_prefix(1);
    } else if (std::size_t n = unicodeSpaceAt(text, 0)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (text.empty()) return text;
    if (isAsciiSpace(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    // A non-ASCII space ends in a continuation byte; try the 2- and 3-byte forms.
    std::size_t n = 0;
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (text.size() >= len && unicodeSpaceAt(text, text.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string deriveToolName(std::string_view packetType) {
  std::string_view base = packetType;
  if (base.ends_with("_start")) base.remove_suffix(6);
  std::string out;
  out.reserve(base.size());
  bool wordStart = true;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(base.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(base.size());
  while (pos < size) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {  // an invalid byte is kept as it is
      out += static_cast<char>(bytes[pos]);
      ++pos;
      wordStart = false;
      continue;
    }
    pos += n;
    if (cp == '_') cp = ' ';
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == ' ') {
      wordStart = true;
    } else {
      cp = wordStart ? utf8proc_totitle(cp) : utf8proc_tolower(cp);
      wordStart = false;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

// --- Readers --------------------------------------------------------------------------------

std::optional<models::Placement> parsePlacement(const MaybeValue& value) {
  if (!value || !value->is_object()) return std::nullopt;
  simdjson::dom::object object(*value);
  MaybeValue turn, tab, subTurn;
  for (auto field : object) {
    if (field.key == "turn_index") {
      turn = field.value;
    } else if (field.key == "tab_index") {
      tab = field.value;
    } else if (field.key == "sub_turn_index") {
      subTurn = field.value;
    }
  }
  models::Placement placement;
  placement.TurnIndex = jsonInt(turn);
  placement.TabIndex = jsonInt(tab);
  if (!isNullOrMissing(subTurn)) placement.SubTurnIndex = jsonInt(subTurn);
  return placement;
}

std::vector<models::SearchDoc> parseSearchDocs(simdjson::dom::array list) {
  std::vector<models::SearchDoc> docs;
  for (auto item : list) {
    if (!item.is_object()) continue;
    simdjson::dom::object object(item);
    models::SearchDoc doc;
    doc.DocumentID = jsonString(lookup(object, "document_id"));
    doc.SemanticIdentifier = jsonString(lookup(object, "semantic_identifier"));
    doc.SourceType = jsonString(lookup(object, "source_type"));
    doc.Link = optionalText(lookup(object, "link"));
    docs.push_back(std::move(doc));
  }
  return docs;
}

StreamEvent parsePacketObj(simdjson::dom::object packet,
                           std::optional<models::Placement> placement) {
  MaybeValue typeValue = lookup(packet, "type");
  std::string_view type = isString(typeValue) ? stringView(typeValue) : std::string_view();

  // Most lines of an answer are message deltas: test them first.
  if (type == "message_delta") {
    return models::MessageDeltaEvent{placement, jsonString(lookup(packet, "content"))};
  }
  if (type == "stop") {
    return models::StopEvent{placement, optionalText(lookup(packet, "stop_reason"))};
  }
  if (type == "error") {
    models::ErrorEvent event;
    event.Placement = placement;
    MaybeValue exception = lookup(packet, "exception");
    event.Error = exception ? toString(exception) : std::string("Unknown error");
    event.IsRetryable = true;
    return event;
  }
  if (type == "citation_info") {
    return models::CitationEvent{placement, jsonInt(lookup(packet, "citation_number")),
                                 jsonString(lookup(packet, "document_id"))};
  }
  if (type == "message_start") {
    models::MessageStartEvent event{placement, {}};
    MaybeValue docs = lookup(packet, "final_documents");
    if (docs && docs->is_array()) event.Documents = parseSearchDocs(simdjson::dom::array(*docs));
    return event;
  }
  if (type == "reasoning_start") return models::ReasoningStartEvent{placement};
  if (type == "reasoning_delta") {
    return models::ReasoningDeltaEvent{placement, jsonString(lookup(packet, "reasoning"))};
  }
  if (type == "reasoning_done") return models::ReasoningDoneEvent{placement};
  if (type == "custom_tool_start") {
    std::string name = jsonString(lookup(packet, "tool_name"));
    if (name.empty()) name = "Custom Tool";
    return models::ToolStartEvent{placement, std::string(type), std::move(name)};
  }
  if (type == "open_url_start" || type == "file_reader_start" || type == "python_tool_start" ||
      type == "image_generation_start") {
    return models::ToolStartEvent{placement, std::string(type), deriveToolName(type)};
  }
  if (type == "search_tool_start") {
    return models::SearchStartEvent{placement, boolOr(lookup(packet, "is_internet_search"), false)};
  }
  if (type == "search_tool_queries_delta") {
    models::SearchQueriesEvent event{placement, {}};
    MaybeValue queries = lookup(packet, "queries");
    if (queries && queries->is_array()) {
      for (auto item : simdjson::dom::array(*queries)) {
        if (item.is_string()) event.Queries.emplace_back(std::string_view(item));
      }
    }
    return event;
  }
  if (type == "search_tool_documents_delta") {
    models::SearchDocumentsEvent event{placement, {}};
    MaybeValue docs = lookup(packet, "documents");
    if (docs && docs->is_array()) event.Documents = parseSearchDocs(simdjson::dom::array(*docs));
    return event;
  }
  if (type == "research_agent_start") {
    return models::ResearchAgentStartEvent{placement, jsonString(lookup(packet, "research_task"))};
  }
  if (type == "deep_research_plan_start") return models::DeepResearchPlanStartEvent{placement};
  if (type == "deep_research_plan_delta") {
    return models::DeepResearchPlanDeltaEvent{placement, jsonString(lookup(packet, "content"))};
  }
  if (type == "intermediate_report_start") return models::IntermediateReportStartEvent{placement};
  if (type == "intermediate_report_delta") {
    return models::IntermediateReportDeltaEvent{placement, jsonString(lookup(packet, "content"))};
  }
  return models::UnknownEvent{placement, rawData(packet)};
}

namespace {

// The event of a decoded line object (steps 3 to 7).
StreamEvent parseLineObject(simdjson::dom::object object) {
  // One pass over the keys; a key that repeats keeps its last value. Presence, not value,
  // decides the shape.
  MaybeValue sessionID, placement, reserved, userMessage, error, stackTrace, retryable, obj;
  for (auto field : object) {
    std::string_view key = field.key;
    if (key == "placement") {
      placement = field.value;
    } else if (key == "obj") {
      obj = field.value;
    } else if (key == "chat_session_id") {
      sessionID = field.value;
    } else if (key == "reserved_assistant_message_id") {
      reserved = field.value;
    } else if (key == "user_message_id") {
      userMessage = field.value;
    } else if (key == "error") {
      error = field.value;
    } else if (key == "stack_trace") {
      stackTrace = field.value;
    } else if (key == "is_retryable") {
      retryable = field.value;
    }
  }

  if (sessionID && !placement) return models::SessionCreatedEvent{jsonString(sessionID)};
  if (reserved) {
    models::MessageIDEvent event;
    event.ReservedAgentMessageID = jsonInt(reserved);
    if (!isNullOrMissing(userMessage)) event.UserMessageID = jsonInt(userMessage);
    return event;
  }
  if (error && !placement) {
    models::ErrorEvent event;
    event.Error = jsonString(error);
    event.StackTrace = optionalText(stackTrace);
    event.IsRetryable = boolOr(retryable, true);
    return event;
  }
  if (placement && obj) {
    auto where = parsePlacement(placement);
    if (obj->is_object()) return parsePacketObj(simdjson::dom::object(*obj), where);
    return models::UnknownEvent{where, rawData(object)};
  }
  return models::UnknownEvent{std::nullopt, rawData(object)};
}

}  // namespace

std::optional<StreamEvent> ParseStreamLine(std::string_view line) {
  line = trimWhiteSpace(line);
  if (line.empty()) return std::nullopt;

  thread_local models::jsondom::LenientParser decoder;
  element root;
  std::optional<StreamEvent> event;
  if (auto error = decoder.parse(line, root)) {
    event = malformed(models::jsondom::errorText(error));
  } else if (root.is_null()) {
    event = models::UnknownEvent{};
  } else if (!root.is_object()) {
    event = malformed(std::string("expected a JSON object, found ") +
                      std::string(models::jsondom::kindName(root)));
  } else {
    event = parseLineObject(simdjson::dom::object(root));
  }
  if (line.size() > kKeepBytes) decoder.shrink(kKeepBytes);
  return event;
}

}  // namespace telvor::parser
