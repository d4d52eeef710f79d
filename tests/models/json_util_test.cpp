/*
 * Checks three JSON helpers on raw text: cutting the first value out of a longer string, escaping
 * control characters for a terminal, and parsing text that holds broken characters. Two tests walk
 * a table and print the input on a mismatch; the third checks single documents.
 */
#include "models/json_util.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace telvor::models {
namespace {

using base::quote;

TEST(Json, FirstValueEndsWhereItsOwnTextEnds) {
  // Brackets and escaped quotes inside a string do not count towards nesting, so the first row
  // ends at its last brace and keeps the leading space. Text with no complete value, unclosed or
  // blank, comes back whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( {"a":"}]\"{"} x)", R"( {"a":"}]\"{"})"},
      {R"([[1,2],{"b":[]}][3])", R"([[1,2],{"b":[]}])"},
      {R"("a\\"tail)", R"("a\\")"},
      {"1e9 x", "1e9"},
      {"true]", "true"},
      {"null", "null"},
      {R"({"open":[1,2)", R"({"open":[1,2)"},
      {"  ", "  "},
  };
  for (const auto& [text, first] : cases) EXPECT_EQ(firstJsonValue(text), first) << text;
}

TEST(Json, ControlsATerminalActsOnAreEscapedAndTheValueKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"a\x7f"
       "b\"",
       R"("a\u007fb")"},
      {"\"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f\"",
       R"("\u0080\u009b2J\u009f")"},
      // Neighbours that are not controls stay as they are: U+00A0, and a continuation byte in the
      // C1 range inside another character (U+201B, E2 80 9B).
      {"\"\xc2\xa0\xe2\x80\x9b\"", "\"\xc2\xa0\xe2\x80\x9b\""},
      {R"({"k":"\u001b[2J"})", R"({"k":"\u001b[2J"})"},
  };
  for (const auto& [json, shown] : cases) {
    const std::string escaped = escapeControlsForTerminal(json);
    EXPECT_EQ(escaped, shown) << quote(json);
    auto before = parseJson(json);
    auto after = parseJson(escaped);
    ASSERT_TRUE(before && after) << quote(json);
    EXPECT_EQ(*before, *after) << quote(json);
  }
}

TEST(Json, LoneSurrogatesAndInvalidBytesBecomeReplacementCharacters) {
  auto parsed = parseJson("{\"v\":\"1.2\\ud800 \xff\"}");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The lone surrogate and the raw byte 0xFF give one U+FFFD (EF BF BD) each.
  EXPECT_EQ((*parsed)["v"], "1.2\xEF\xBF\xBD \xEF\xBF\xBD");
  EXPECT_FALSE(parseJson("{\"v\":\"\\ud800\""));  // still a truncated document
}

}  // namespace
}  // namespace telvor::models
