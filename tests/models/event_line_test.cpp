#include "models/event_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json.h"

namespace telvor::models {
namespace {

// Texts that take every branch of string encoding: escapes, every control character, DEL and a
// C1 control left raw, characters of two to four bytes, and bytes that are not UTF-8 (overlong,
// surrogate, beyond U+10FFFF, cut short), which the tree replaces.
std::vector<std::string> texts() {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  return {"",
          "plain words ",
          "quote \" backslash \\ slash /",
          controls,
          "del \x7f c1 \xc2\x85 nbsp \xc2\xa0",
          "caf\xc3\xa9 \xe2\x86\x92 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf end",
          "\xc0\xaf overlong",
          "\xed\xa0\x80 surrogate",
          "\xf4\x90\x80\x80 too high",
          "cut \xe2\x86",
          "\xff\xfe",
          "a</script>&<b>"};
}

std::vector<std::optional<Placement>> placements() {
  return {std::nullopt, Placement{0, 0, std::nullopt}, Placement{3, -1, 7},
          Placement{INT64_MAX, INT64_MIN, 0}};
}

std::vector<StreamEvent> table() {
  std::vector<StreamEvent> events;
  for (const auto& placement : placements()) {
    for (const auto& text : texts()) {
      events.push_back(MessageDeltaEvent{placement, text});
      events.push_back(ReasoningDeltaEvent{placement, text});
      events.push_back(DeepResearchPlanDeltaEvent{placement, text});
      events.push_back(IntermediateReportDeltaEvent{placement, text});
      events.push_back(StopEvent{placement, text});
    }
    events.push_back(StopEvent{placement, std::nullopt});
    events.push_back(ReasoningStartEvent{placement});
    events.push_back(CitationEvent{placement, 2, "doc \"7\""});
  }
  events.push_back(SessionCreatedEvent{"s\xc3\xa9ssion"});
  events.push_back(ErrorEvent{std::nullopt, "bad \x01", std::nullopt, true, 503});
  return events;
}

TEST(EventLineTest, IsByteForByteWhatTheTreeGives) {
  for (const auto& event : table()) {
    std::string line = "kept|";
    appendEventLine(line, event);
    EXPECT_EQ(line, "kept|" + encodeEventLine(event)) << EventType(event);
  }
}

}  // namespace
}  // namespace telvor::models
