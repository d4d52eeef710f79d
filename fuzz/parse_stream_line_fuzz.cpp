// libFuzzer target for ParseStreamLine: any bytes as one line of the answer stream. Nothing
// crashes (ASan/UBSan), only a blank line gives no event, every event encodes to valid JSON as
// `ask --json` prints it, and the round trip holds: the event written back as a stream line
// parses to the same event. Where the shortcut for delta lines takes a line, the general decoder
// must give the same event for it, and a stream's delta reader the same as the shortcut.
//
//   build/fuzz/fuzz/fuzz_parse_stream_line -max_total_time=30 fuzz/corpus/parse_stream_line
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "models/json.h"
#include "parser/delta_line.h"
#include "parser/packet.h"
#include "parser/parser.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace telvor::models;

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json placementOf(const Json& event) {
  return event.contains("placement") ? event["placement"] : Json(nullptr);
}

// The stream lines that carry `event`: one, except for an unknown packet whose raw data may be
// the packet or the whole line. A packet whose placement was unusable keeps only its object, and
// that object on a line of its own can read as another packet (an "error" key makes an error), so
// it is also tried behind an empty placement.
std::vector<std::string> linesFor(const StreamEvent& event) {
  const Json j = toJson(event);
  return std::visit(
      [&](const auto& e) -> std::vector<std::string> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, SessionCreatedEvent>) {
          return {dump(Json{{"chat_session_id", e.ChatSessionID}})};
        } else if constexpr (std::is_same_v<T, MessageIDEvent>) {
          Json line{{"reserved_assistant_message_id", e.ReservedAgentMessageID}};
          if (e.UserMessageID) line["user_message_id"] = *e.UserMessageID;
          return {dump(line)};
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          if (e.Placement) {
            return {dump(Json{{"placement", j["placement"]},
                              {"obj", {{"type", "error"}, {"exception", e.Error}}}})};
          }
          Json line{{"error", e.Error}, {"is_retryable", e.IsRetryable}};
          if (e.StackTrace) line["stack_trace"] = *e.StackTrace;
          return {dump(line)};
        } else if constexpr (std::is_same_v<T, UnknownEvent>) {
          if (!e.RawData) return {"null"};
          const std::string raw = e.RawData->dump();
          if (!e.Placement) return {raw, "{\"placement\":null,\"obj\":" + raw + "}"};
          return {"{\"placement\":" + dump(j["placement"]) + ",\"obj\":" + raw + "}", raw};
        } else {
          Json obj{{"type", std::string(e.EventType())}};
          for (const auto& [key, value] : j.items()) {
            if (key == "placement" || key == "type") continue;
            obj[key == "documents" && std::is_same_v<T, MessageStartEvent> ? "final_documents"
                                                                           : key] = value;
          }
          return {dump(Json{{"placement", placementOf(j)}, {"obj", obj}})};
        }
      },
      event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = telvor::parser::ParseStreamLine(line);
  if (!event) {
    if (!telvor::parser::trimWhiteSpace(line).empty()) std::abort();  // only blank lines give none
    return 0;
  }
  const std::string_view trimmed = telvor::parser::trimWhiteSpace(line);
  // Storage left by an earlier delta must lend its capacity, never its bytes.
  std::string spent = "stale text of an earlier delta, which must not leak into this one";
  auto delta = telvor::parser::parseDeltaLine(trimmed, spent);
  if (delta) {
    auto general = telvor::parser::decodeStreamLine(trimmed);
    if (!general || !(*general == *delta)) std::abort();
  }
  // A stream's reader, taught by a delta line of the usual shape, reads the line as
  // parseDeltaLine does, whole or taken from a piece that holds it and its line feed.
  static const std::string kTeacher =
      R"({"placement":{"turn_index":0,"tab_index":0},"obj":{"type":"message_delta","content":"a"}})";
  telvor::parser::DeltaLineReader reader;
  std::string storage = spent;
  reader.read(kTeacher, storage);
  if (!(reader.read(trimmed, storage) == delta)) std::abort();
  if (trimmed.find('\n') == std::string_view::npos) {  // a line of a stream holds none
    telvor::parser::DeltaLineReader fromPiece;
    fromPiece.read(kTeacher, storage);
    const std::string piece = std::string(trimmed) + "\n";
    std::size_t length = 0;
    if (auto taken = fromPiece.readLineAt(piece, storage, length)) {
      if (length != piece.size() || !(taken == delta)) std::abort();
    }
  }
  const std::string text = encodeEventLine(*event);
  if (!nlohmann::json::accept(text)) std::abort();  // the NDJSON line is always valid JSON
  if (const auto* error = std::get_if<ErrorEvent>(&*event)) {
    if (error->StatusCode != 0) std::abort();
  }

  bool roundTrips = false;
  for (const auto& again : linesFor(*event)) {
    auto reparsed = telvor::parser::ParseStreamLine(again);
    if (reparsed && reparsed->index() == event->index() && encodeEventLine(*reparsed) == text) {
      roundTrips = true;
      break;
    }
  }
  if (!roundTrips) std::abort();
  return 0;
}
