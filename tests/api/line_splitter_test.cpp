#include "api/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "api/stream.h"

namespace telvor::api {
namespace {

struct Split {
  std::vector<std::string> lines;
  std::optional<std::string> last;
  bool tooLong = false;

  bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Split& s) {
  os << "{";
  for (const auto& l : s.lines) os << '"' << l << "\" ";
  if (s.last) os << "last \"" << *s.last << '"';
  return os << (s.tooLong ? " too long}" : "}");
}

// Feeds `body` in the pieces that end at `cuts` (ascending offsets), as a stream that then ends.
Split splitAt(std::string_view body, const std::vector<std::size_t>& cuts, std::size_t maxLine) {
  LineSplitter splitter(maxLine);
  Split out;
  std::size_t from = 0;
  // A piece is overwritten once the next one is taken, as a read buffer is.
  std::deque<std::string> pieces;
  auto take = [&](std::size_t to) {
    pieces.emplace_back(body.substr(from, to - from));
    splitter.append(pieces.back());
    if (pieces.size() > 1) std::fill(pieces.front().begin(), pieces.front().end(), '#');
    if (pieces.size() > 1) pieces.pop_front();
    while (auto line = splitter.next()) out.lines.emplace_back(*line);
    from = to;
  };
  for (auto cut : cuts) take(cut);
  take(body.size());
  if (auto last = splitter.last()) out.last = std::string(*last);
  out.tooLong = splitter.tooLong();
  return out;
}

struct Case {
  const char* name;
  std::string body;
  Split want;
};

// Line endings as the stream reader has always taken them; the limit is 8 bytes.
std::vector<Case> cases() {
  return {
      {"lf and crlf", "a\nb\r\nc", {{"a", "b"}, "c", false}},
      {"only the cr before the lf goes", "a\r\r\nb\rc\n", {{"a\r", "b\rc"}, std::nullopt, false}},
      {"blank lines are lines", "\n\r\n\n", {{"", "", ""}, std::nullopt, false}},
      {"no bytes, no line", "", {{}, std::nullopt, false}},
      {"a last line keeps its text", "abc", {{}, "abc", false}},
      {"a last line loses a final cr", "x\nabc\r", {{"x"}, "abc", false}},
      {"a lone final cr is an empty last line", "x\n\r", {{"x"}, "", false}},
      {"the limit itself",
       "12345678\n12345678\r\n12345678",
       {{"12345678", "12345678"}, "12345678", false}},
      {"a cr past the limit is an ending", "12345678\r", {{}, "12345678", false}},
      {"one past the limit", "ab\n123456789\ncd\n", {{"ab"}, std::nullopt, true}},
      {"one past without an ending", "ab\n123456789", {{"ab"}, std::nullopt, true}},
      {"a cr inside counts", "1234567\r8\n", {{}, std::nullopt, true}},
      {"two crs, one of them inside", "12345678\r\r\n", {{}, std::nullopt, true}},
  };
}

TEST(LineSplitterTest, EveryWayOfCuttingTheStreamGivesTheSameLines) {
  for (const auto& c : cases()) {
    EXPECT_EQ(splitAt(c.body, {}, 8), c.want) << c.name << ": whole";
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(splitAt(c.body, {cut}, 8), c.want) << c.name << ": cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < c.body.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(splitAt(c.body, everyByte, 8), c.want) << c.name << ": byte by byte";
  }
}

TEST(LineSplitterTest, ALineTooLongIsNoticedBeforeItEnds) {
  // A server that sends one endless line must not make the client hold more than the limit
  // plus a piece: the splitter gives up as soon as the limit is passed.
  LineSplitter splitter(8);
  const std::string nine = "123456789";
  splitter.append("ok\n1234");
  EXPECT_EQ(splitter.next(), "ok");
  EXPECT_EQ(splitter.next(), std::nullopt);
  EXPECT_FALSE(splitter.tooLong());
  splitter.append("5678\r");  // 8 bytes and what may be half of an ending
  EXPECT_EQ(splitter.next(), std::nullopt);
  EXPECT_FALSE(splitter.tooLong());
  splitter.append("9");
  EXPECT_EQ(splitter.next(), std::nullopt);
  EXPECT_TRUE(splitter.tooLong());
  splitter.append("\nnext\n");
  EXPECT_EQ(splitter.next(), std::nullopt);
  EXPECT_EQ(splitter.last(), std::nullopt);
}

TEST(LineSplitterTest, TheStreamLimitIsOneMebibyte) {
  const std::string longest(kMaxStreamLine, 'x');
  const std::size_t cuts[] = {1, kMaxStreamLine / 2, kMaxStreamLine, kMaxStreamLine + 1};
  for (std::size_t cut : cuts) {
    const std::string ok = "a\n" + longest + "\r\nb";
    EXPECT_EQ(splitAt(ok, {cut}, kMaxStreamLine), (Split{{"a", longest}, "b", false})) << cut;
    const std::string over = "a\n" + longest + "x\nb\n";
    EXPECT_EQ(splitAt(over, {cut}, kMaxStreamLine), (Split{{"a"}, std::nullopt, true})) << cut;
  }
  EXPECT_EQ(splitAt(longest, {kMaxStreamLine / 3}, kMaxStreamLine), (Split{{}, longest, false}));
  EXPECT_EQ(splitAt(longest + "y", {kMaxStreamLine / 3}, kMaxStreamLine),
            (Split{{}, std::nullopt, true}));
}

}  // namespace
}  // namespace telvor::api
