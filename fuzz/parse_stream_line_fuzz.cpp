// libFuzzer target for ParseStreamLine: any bytes as one line of the answer
// stream. Checks that nothing crashes (ASan/UBSan) and that the parser's contract holds: no event
// only for a blank line, and every event encodes to valid JSON as `ask --json` prints it.
//
//   build/fuzz/fuzz/fuzz_parse_stream_line -max_total_time=30 fuzz/corpus/parse_stream_line

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "models/json.h"
#include "parser/packet.h"
#include "parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto event = telvor::parser::ParseStreamLine(line);
  if (!event) {
    if (!telvor::parser::trimWhiteSpace(line).empty()) std::abort();  // only blank lines give none
    return 0;
  }
  std::string text = telvor::models::encodeEventLine(*event);
  if (!nlohmann::json::accept(text)) std::abort();  // the NDJSON line is always valid JSON
  if (const auto* error = std::get_if<telvor::models::ErrorEvent>(&*event)) {
    if (error->StatusCode != 0) std::abort();
  }
  return 0;
}
