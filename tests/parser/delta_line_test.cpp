// The delta reader is a shortcut: on every line it accepts, its event must equal the general
// decoder's, and it must decline what it does not fully understand. Each case names whether it
// is taken and what the event's `ask --json` line is, so a shortcut that drifts from the general
// rules shows up as a mismatch.

#include "parser/delta_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/json.h"
#include "parser/packet.h"
#include "parser/parser.h"

namespace telvor::parser {
namespace {

struct DeltaCase {
  std::string name;
  std::string line;
  bool taken;        // the delta reader accepts the line
  // Empty where only the agreement between the two decoders matters; the encoded line is then not
  // compared.
  std::string want;  // the event's NDJSON line, whichever path gives it
};

// An encoded placement with each index at its default, used both as input and as expected output.
// An absent index encodes the same way: turn_index and tab_index become 0, sub_turn_index null.
const std::string kZero = R"({"turn_index":0,"tab_index":0,"sub_turn_index":null})";

// Both arguments are pasted in as raw JSON, quotes included, so a case can pass a number, a broken
// escape or invalid bytes as the content.
std::string delta(const std::string& placement, const std::string& content) {
  return R"({"placement":)" + placement + R"(,"obj":{"type":"message_delta","content":)" +
         content + "}}";
}

// The encoded form moves type outside and drops the obj level, so input and expected line differ
// even where placement and content are the same text.
std::string deltaEvent(const std::string& placement, const std::string& content) {
  return R"({"type":"message_delta","event":{"placement":)" + placement + R"(,"content":)" +
         content + "}}";
}

// The first group is taken, the second declined. The huge index case shows why numbers can be
// declined: 12345678901234567 passes through a double in the general decoder and comes out as
// 12345678901234568, which a plain integer read would not give. In the UTF-8 cases ED A0 80 would
// encode the surrogate U+D800, C0 AF is a two-byte form of the slash, and F4 90 80 80 lies at
// U+110000, just past the last code point.
const std::vector<DeltaCase> kCases = {
    {"plain", delta(kZero, R"(" deployment")"), true, deltaEvent(kZero, R"(" deployment")")},
    {"spaced like a pretty printer",
     R"({"placement": {"turn_index": 2, "tab_index": 1, "sub_turn_index": 3}, "obj": {"type": "message_delta", "content": "x"}})",
     true, deltaEvent(R"({"turn_index":2,"tab_index":1,"sub_turn_index":3})", R"("x")")},
    {"keys in another order",
     R"({"obj":{"content":"a","type":"message_delta"},"placement":{"sub_turn_index":null,"tab_index":0,"turn_index":7}})",
     true, deltaEvent(R"({"turn_index":7,"tab_index":0,"sub_turn_index":null})", R"("a")")},
    {"escapes decoded", delta(kZero, R"("a\"b\\c\/d\n\t\u00fc\ud83d\ude00\u0000")"), true,
     deltaEvent(kZero, R"("a\"b\\c/d\n\tü😀\u0000")")},
    {"raw UTF-8", delta(kZero, "\"f\xC3\xBCr \xE6\x97\xA5\""), true,
     deltaEvent(kZero, "\"f\xC3\xBCr \xE6\x97\xA5\"")},
    {"long content, sixteen bytes at a time",
     delta(kZero, "\"The deployment runs on Kubernetes, and \xF0\x9F\x98\x80 each release is "
                  "tagged \\\"v2\\\" in Git.\\n\""),
     true,
     deltaEvent(kZero, "\"The deployment runs on Kubernetes, and \xF0\x9F\x98\x80 each release "
                       "is tagged \\\"v2\\\" in Git.\\n\"")},
    {"missing content is empty", R"({"placement":{},"obj":{"type":"message_delta"}})", true,
     deltaEvent(kZero, R"("")")},
    {"null indexes", delta(R"({"turn_index":null,"tab_index":-4})", R"("")"), true,
     deltaEvent(R"({"turn_index":0,"tab_index":-4,"sub_turn_index":null})", R"("")")},
    {"reasoning delta",
     R"({"placement":{"turn_index":1,"tab_index":0},"obj":{"type":"reasoning_delta","reasoning":"hm"}})",
     true,
     R"({"type":"reasoning_delta","event":{"placement":{"turn_index":1,"tab_index":0,"sub_turn_index":null},"reasoning":"hm"}})"},
    {"other text key ignored",
     R"({"placement":{},"obj":{"type":"message_delta","reasoning":"r","content":"c"}})", true,
     deltaEvent(kZero, R"("c")")},
    // Declined: the general decoder has a rule for each of these.
    {"lone surrogate", delta(kZero, R"("\ud800")"), false, deltaEvent(kZero, R"("�")")},
    {"invalid UTF-8", delta(kZero, "\"a\xFF\""), false, deltaEvent(kZero, R"("a�")")},
    {"UTF-8 encoded surrogate", delta(kZero, "\"0123456789abcdef\xED\xA0\x80\""), false, ""},
    {"overlong UTF-8", delta(kZero, "\"\xC0\xAF\""), false, ""},
    {"beyond U+10FFFF", delta(kZero, "\"\xF4\x90\x80\x80\""), false, ""},
    {"cut UTF-8 sequence", delta(kZero, "\"\xE6\x97\""), false, ""},
    {"repeated key, last wins",
     R"({"placement":{},"obj":{"type":"message_delta","content":"a","content":"b"}})", false,
     deltaEvent(kZero, R"("b")")},
    {"fraction truncated", delta(R"({"turn_index":2.9,"tab_index":0})", R"("")"), false,
     deltaEvent(R"({"turn_index":2,"tab_index":0,"sub_turn_index":null})", R"("")")},
    {"huge index", delta(R"({"turn_index":12345678901234567,"tab_index":0})", R"("")"), false,
     deltaEvent(R"({"turn_index":12345678901234568,"tab_index":0,"sub_turn_index":null})",
                R"("")")},
    {"leading zero", delta(R"({"turn_index":01})", R"("")"), false,
     R"({"type":"error","event":{"error":"malformed stream data: problem while parsing a number","is_retryable":false}})"},
    {"content not a string", delta(kZero, "5"), false, deltaEvent(kZero, R"("")")},
    {"escaped key", R"({"placement":{},"obj":{"type":"message_delta","con\u0074ent":"x"}})",
     false, deltaEvent(kZero, R"("x")")},
    {"escaped type", R"({"placement":{},"obj":{"type":"message\u005fdelta","content":"x"}})",
     false, deltaEvent(kZero, R"("x")")},
    {"no type", R"({"placement":{},"obj":{"content":"x"}})", false, ""},
    {"other packet type", R"({"placement":{},"obj":{"type":"stop"}})", false,
     R"({"type":"stop","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null}}})"},
    {"session id beside the packet",
     R"({"chat_session_id":"s","placement":{},"obj":{"type":"message_delta","content":"x"}})",
     false, deltaEvent(kZero, R"("x")")},
    {"trailing bytes", delta(kZero, R"("x")") + "x", false,
     R"({"type":"error","event":{"error":"malformed stream data: the JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.","is_retryable":false}})"},
    {"raw control character", delta(kZero, "\"a\x01\""), false, ""},
    {"unterminated string", R"({"placement":{},"obj":{"type":"message_delta","content":"x)",
     false, ""},
};

class DeltaLineTest : public ::testing::TestWithParam<DeltaCase> {};

// Three results are compared for each line: the shortcut's, the general decoder's, and that of
// ParseStreamLine with and without caller storage.
TEST_P(DeltaLineTest, AgreesWithTheGeneralDecoder) {
  const auto& c = GetParam();
  // Storage left over from an earlier, longer delta: only its capacity may be reused.
  std::string spent(200, 'z');
  // Leftover z characters in the content would make the comparison with the general result fail.
  auto fast = parseDeltaLine(c.line, spent);
  auto general = decodeStreamLine(c.line);
  // Malformed lines pass this as well, because they decode to an error event.
  ASSERT_TRUE(general.has_value());
  // Checked in both directions: accepting a line meant to be declined fails even if the event
  // happens to be right, and so does declining one the shortcut should handle.
  EXPECT_EQ(fast.has_value(), c.taken);
  if (fast) {
    EXPECT_EQ(*fast, *general);
  }
  auto event = ParseStreamLine(c.line);
  ASSERT_TRUE(event.has_value());
  // Holds whichever path ParseStreamLine took, so a declined line must end up with the general
  // decoder's event.
  EXPECT_EQ(*event, *general);
  std::string again(300, 'y');
  // The overload that takes storage must give the same event as the one without, even with 300 old
  // bytes in it.
  EXPECT_EQ(ParseStreamLine(c.line, again), event);
  if (!c.want.empty()) {
    EXPECT_EQ(models::encodeEventLine(*event), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, DeltaLineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             // GoogleTest accepts letters, digits and underscores in these names:
                             // raw UTF-8 becomes raw_UTF_8. Names must still differ after this
                             // replacement. The cast is needed because isalnum is undefined for
                             // negative char values.
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// The reader of a stream's delta lines decodes only the text of a line that repeats the bytes
// around the text of the last message delta it read in full. Each line of the table, and lines
// that fill the gap between those bytes with something other than one string, is read after
// each of these teachers, twice; every event must be parseDeltaLine's.
const std::vector<std::string> kTeachers = {
    delta(kZero, R"("first")"),
    R"({"placement": {"turn_index": 2, "tab_index": 1}, "obj": {"type": "message_delta", "content": "x"}})",
    R"({"obj":{"content":"a","type":"message_delta"},"placement":{"sub_turn_index":null,"turn_index":7}})",
    R"({"placement":{},"obj":{"type":"message_delta","reasoning":"r","content":"c"}})",
};

std::vector<std::string> gapFillers(const std::string& teacher) {
  // The teacher's bytes before and after its text, around other values.
  const std::size_t open = teacher.find(R"("content":)") + 10;
  std::size_t close = open;
  while (teacher[close] == ' ') ++close;
  close = teacher.find('"', close + 1) + 1;
  const std::string before = teacher.substr(0, open), after = teacher.substr(close);
  std::vector<std::string> lines;
  for (const std::string gap :
       {R"("plain")", R"("")", R"( "spaced")", R"("spaced" )", R"("a\\"b\u00fc\n")", "\"a\xFF\"",
        R"("\ud800")", R"("a","content":"b")", R"("a","type":"stop")", R"("a"})", R"("a\")",
        R"("a)", "5", "null", R"("a" "b")", R"("a"x)", "\"a\x01\"", R"("a"}},{"x":")"}) {
    lines.push_back(before + gap + after);
  }
  lines.push_back(before + after);
  lines.push_back(before.substr(0, before.size() - 1) + after);
  lines.push_back(before + R"("x")" + after.substr(1));
  lines.push_back(before + R"("x")" + after + after);
  lines.push_back(before + R"("x")" + after.substr(0, after.size() - 1) + "]");
  return lines;
}

TEST(DeltaLineReader, GivesTheEventsOfParseDeltaLine) {
  for (const auto& teacher : kTeachers) {
    std::vector<std::string> lines;
    for (const auto& c : kCases) lines.push_back(c.line);
    for (const auto& line : gapFillers(teacher)) lines.push_back(line);
    DeltaLineReader reader;
    std::string text;
    for (const auto& line : lines) {
      for (const auto& next : {teacher, line, line, teacher}) {
        std::string fresh(100, 'z');
        const auto want = parseDeltaLine(next, fresh);
        text.assign(150, 'q');  // the storage of a spent delta: never its bytes
        EXPECT_EQ(reader.read(next, text), want) << "after " << teacher << "\n" << next;
      }
    }
  }
}

TEST(DeltaLineReader, TakesThePlacementOfEachLineReadInFull) {
  DeltaLineReader reader;
  std::string text;
  const std::string one = R"({"turn_index":1,"tab_index":0})";
  const std::string two = R"({"turn_index":2,"tab_index":0})";
  for (const auto& line : {delta(one, R"("a")"), delta(one, R"("b")"), delta(two, R"("c")"),
                           delta(two, R"("d")"), delta(one, R"("e")")}) {
    std::string fresh;
    EXPECT_EQ(reader.read(line, text), parseDeltaLine(line, fresh)) << line;
  }
}

// Taken straight from a piece of the stream, a line must give what reading it alone gives, and
// only a whole line, with its ending, may be taken.
TEST(DeltaLineReader, TakesFromAPieceOnlyWholeLinesAndGivesTheirEvents) {
  int taken = 0;
  for (const auto& teacher : kTeachers) {
    std::vector<std::string> lines = gapFillers(teacher);
    for (const auto& c : kCases) lines.push_back(c.line);
    for (const auto& line : lines) {
      for (const std::string ending : {"\n", "\r\n", "\r\r\n", " \n", "\r", ""}) {
        for (const std::string next : {"", "{\"next\":1}\n"}) {
          DeltaLineReader reader, alone;
          std::string text, fresh;
          reader.read(teacher, text);
          alone.read(teacher, fresh);
          const std::string piece = line + ending + next;
          std::size_t length = 0;
          text.assign(150, 'q');
          auto event = reader.readLineAt(piece, text, length);
          if (!event) continue;
          ++taken;
          EXPECT_TRUE(ending == "\n" || ending == "\r\n") << piece;
          EXPECT_EQ(length, line.size() + ending.size()) << piece;
          EXPECT_EQ(event, alone.read(line, fresh)) << piece;
          std::string general(50, 'z');
          EXPECT_EQ(event, parseDeltaLine(line, general)) << piece;
        }
      }
    }
  }
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace telvor::parser
