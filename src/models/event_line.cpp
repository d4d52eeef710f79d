/*
 * Turns a stream event into one line of compact JSON appended to a string. appendEventLine first
 * lets appendDirect write the frequent event types by hand; when that reports false, it cuts off
 * whatever was written and encodes the event through the tree. The direct writers may therefore
 * stop halfway, but a line they complete has to match the tree encoder in key order, escapes and
 * omitted fields.
 */
#include "models/event_line.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/json_scan.h"
#include "models/json.h"

namespace telvor::models {

namespace {

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Appends `text` as a JSON string; false, with `out` partly written, when it is not valid UTF-8.
// The encoder of the tree leaves DEL and every valid non-ASCII character as they are.
bool appendString(std::string& out, std::string_view text) {
  out += '"';
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* at = begin;
  while (at < end) {
    const char* run = at;
    at = base::plainRunEnd(at, begin, end);
    out.append(run, at);
    if (at == end) break;
    // char may be signed; without the cast a non-ASCII byte could be negative and pass the test
    // for ASCII below.
    const auto c = static_cast<unsigned char>(*at);
    if (c < 0x80) {
      appendEscape(out, c);
      ++at;
      continue;
    }
    const std::size_t length = base::utf8SequenceAt(at, end);
    if (length == 0) return false;
    out.append(at, length);
    at += length;
  }
  out += '"';
  return true;
}

void appendInteger(std::string& out, int64_t value) {
  // The longest value, the int64_t minimum, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not read.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// `"placement":{...},` when there is one.
void appendPlacement(std::string& out, const std::optional<Placement>& placement) {
  if (!placement) return;
  out += R"("placement":{"turn_index":)";
  appendInteger(out, placement->TurnIndex);
  out += R"(,"tab_index":)";
  appendInteger(out, placement->TabIndex);
  out += R"(,"sub_turn_index":)";
  // A missing sub-turn index is written as null, while a missing placement is left out as a whole.
  if (placement->SubTurnIndex) {
    appendInteger(out, *placement->SubTurnIndex);
  } else {
    out += "null";
  }
  out += "},";
}

// The line of an event of a placement and one text; false when the text needs the tree.
bool appendTextEvent(std::string& out, std::string_view type,
                     const std::optional<Placement>& placement, std::string_view key,
                     std::string_view text) {
  out += R"({"type":")";
  // The type and the key are appended without escaping, so they must hold nothing that JSON would
  // escape.
  out += type;
  out += R"(","event":{)";
  appendPlacement(out, placement);
  out += '"';
  out += key;
  out += "\":";
  if (!appendString(out, text)) return false;
  out += "}}";
  return true;
}

bool appendStop(std::string& out, const StopEvent& stop) {
  out += R"({"type":"stop","event":{)";
  appendPlacement(out, stop.Placement);
  // Without a reason the event ends after the placement, or is {} when there is none either; only
  // the first case has a comma to remove.
  if (stop.StopReason) {
    out += R"("stop_reason":)";
    if (!appendString(out, *stop.StopReason)) return false;
  } else if (stop.Placement) {
    out.pop_back();  // the comma after the placement
  }
  out += "}}";
  return true;
}

// Writes the line directly where that is known to give the tree's bytes; false otherwise.
bool appendDirect(std::string& out, const StreamEvent& event) {
  return std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MessageDeltaEvent> ||
                      std::is_same_v<T, DeepResearchPlanDeltaEvent> ||
                      std::is_same_v<T, IntermediateReportDeltaEvent>) {
          // The key comes from the event's field list at compile time, so renaming it there
          // changes this line as well.
          constexpr std::string_view kKey = keyOf(&T::Content);
          return appendTextEvent(out, T::kType, e.Placement, kKey, e.Content);
        } else if constexpr (std::is_same_v<T, ReasoningDeltaEvent>) {
          constexpr std::string_view kKey = keyOf(&T::Reasoning);
          return appendTextEvent(out, T::kType, e.Placement, kKey, e.Reasoning);
        } else if constexpr (std::is_same_v<T, StopEvent>) {
          return appendStop(out, e);
        } else {
          return false;
        }
      },
      event);
}

}  // namespace

void appendEventLine(std::string& out, const StreamEvent& event) {
  // The string may already hold earlier text, so the rollback returns to this length and not to
  // empty.
  const std::size_t start = out.size();
  if (appendDirect(out, event)) return;
  out.resize(start);
  out += encodeEventLine(event);
}

}  // namespace telvor::models
