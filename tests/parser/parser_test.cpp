// ParseStreamLine: every case is a line and the `ask --json` line of the event it
// gives (byte-exact), so shape, values and the JSON mapping are checked together.

#include "parser/parser.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "models/json.h"
#include "parser/packet.h"

namespace telvor::parser {
namespace {

using models::StreamEvent;

// Stands for an empty optional in the tables below. An encoded event line begins with a brace, so
// this text can't be mistaken for one, and a case can expect "no event" through the same string
// comparison as any other result.
constexpr const char* kNone = "<none>";

// Turns the optional result into one string, so a single EXPECT_EQ covers both whether there is an
// event and what it holds. A failing case then prints two readable lines instead of a variant's
// bytes.
std::string encode(const std::optional<StreamEvent>& event) {
  return event ? models::encodeEventLine(*event) : std::string(kNone);
}

// A packet line with placement {0, 0, null} around an "obj".
std::string packet(const std::string& obj) {
  // The object text is pasted in unquoted and unchecked, so a case can pass ill-typed members,
  // repeated keys or invalid UTF-8 just as they would arrive. With {"type":"stop"} the line ends
  // in ,"obj":{"type":"stop"}}, where the last brace closes the outer object.
  return R"({"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"obj":)" + obj + "}";
}

// The placement as encoded for packet().
const std::string kP = R"("placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null})";

// One row of the table. The name goes to GoogleTest unchanged as the test's suffix, so it has to
// be unique in its table and made of ASCII letters, digits or underscores.
struct LineCase {
  std::string name;
  std::string line;
  // Compared byte for byte, so member order, absent members and explicit nulls all count: a
  // missing stop_reason leaves no trace in the line, while a missing link is written as null.
  std::string want;  // encodeEventLine of the event, or kNone
};

class ParseStreamLineTest : public ::testing::TestWithParam<LineCase> {};

// The input line is streamed into the failure message, because the expected line alone doesn't
// show which input produced it.
TEST_P(ParseStreamLineTest, GivesEvent) {
  const auto& c = GetParam();
  EXPECT_EQ(encode(ParseStreamLine(c.line)), c.want) << c.line;
}

// The body is the inside of the event object without its braces, so an empty body gives
// "event":{}. Further members after kP must bring their own leading comma, as in kP +
// ,"content":"x".
std::string ev(const std::string& type, const std::string& body) {
  return R"({"type":")" + type + R"(","event":{)" + body + "}}";
}

// kP must stay defined above this table: both are built at start-up in order of definition. The
// rows also fix precedence. A session id beats message ids, and placement together with obj beats
// a top-level error. Placement without obj turns a session id or error into an unknown event, yet
// message ids are still recognised beside it. In InvalidUtf8Replaced each bad byte gives its own
// U+FFFD, so the cut sequence E2 82 gives two; its literals are split before "b" because b is a
// hex digit and would otherwise join the \xFE escape.
const std::vector<LineCase> kLineCases = {
    // Blank lines.
    {"Empty", "", kNone},
    {"Blanks", "  \t  ", kNone},
    {"BareLineBreak", "\n", kNone},
    {"CarriageReturnLineFeed", "\r\n", kNone},
    {"UnicodeSpaces", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", kNone},
    {"VerticalTabAndFormFeed", "\v\f", kNone},

    // Null line: unknown without placement or raw data.
    {"NullLine", "null", ev("unknown", "")},
    {"NullLineWithBlanks", "  null \r", ev("unknown", "")},
    {"EmptyObject", "{}", ev("unknown", "")},

    // Session creation and message ids.
    {"SessionCreated", R"({"chat_session_id":"abc-123"})",
     ev("session_created", R"("chat_session_id":"abc-123")")},
    {"SessionCreatedNonText", R"({"chat_session_id":42})",
     ev("session_created", R"("chat_session_id":"")")},
    {"SessionCreatedNull", R"({"chat_session_id":null})",
     ev("session_created", R"("chat_session_id":"")")},
    {"SessionBeforeMessageIDs", R"({"reserved_assistant_message_id":5,"chat_session_id":"s"})",
     ev("session_created", R"("chat_session_id":"s")")},
    {"SessionWithPlacementIsUnknown",
     R"({"placement":{"turn_index":1,"tab_index":0},"chat_session_id":"abc"})",
     ev("unknown",
        R"("raw_data":{"chat_session_id":"abc","placement":{"tab_index":0,"turn_index":1}})")},
    {"MessageIDsFloatAndNullUser",
     R"({"reserved_assistant_message_id":12.0,"user_message_id":null})",
     ev("message_id_info", R"("reserved_assistant_message_id":12)")},
    {"MessageIDsWithUser", R"({"user_message_id":11,"reserved_assistant_message_id":12})",
     ev("message_id_info", R"("user_message_id":11,"reserved_assistant_message_id":12)")},
    {"MessageIDsWithPlacement",
     R"({"placement":{"turn_index":0},"reserved_assistant_message_id":7})",
     ev("message_id_info", R"("reserved_assistant_message_id":7)")},
    {"MessageIDsTruncated", R"({"reserved_assistant_message_id":-2.9,"user_message_id":2.9})",
     ev("message_id_info", R"("user_message_id":2,"reserved_assistant_message_id":-2)")},
    {"MessageIDsNotNumbers", R"({"reserved_assistant_message_id":"12","user_message_id":true})",
     ev("message_id_info", R"("user_message_id":0,"reserved_assistant_message_id":0)")},
    {"MessageIDsNull", R"({"reserved_assistant_message_id":null})",
     ev("message_id_info", R"("reserved_assistant_message_id":0)")},

    // Top-level errors.
    {"TopLevelError", R"({"error":"boom"})", ev("error", R"("error":"boom","is_retryable":true)")},
    {"TopLevelErrorNotRetryable", R"({"error":"boom","stack_trace":"tb","is_retryable":false})",
     ev("error", R"("error":"boom","stack_trace":"tb","is_retryable":false)")},
    {"TopLevelErrorIllTyped", R"({"error":5,"stack_trace":7,"is_retryable":"no"})",
     ev("error", R"("error":"","is_retryable":true)")},
    {"TopLevelErrorNull", R"({"error":null})", ev("error", R"("error":"","is_retryable":true)")},
    {"ErrorWithPlacementNoObjIsUnknown",
     R"({"error":"boom","placement":{"turn_index":0,"tab_index":0}})",
     ev("unknown", R"("raw_data":{"error":"boom","placement":{"tab_index":0,"turn_index":0}})")},
    {"ErrorWithPlacementAndObjIsPacket",
     R"({"error":"boom","placement":{"turn_index":2,"tab_index":1},"obj":{"type":"message_delta","content":"x"}})",
     ev("message_delta",
        R"("placement":{"turn_index":2,"tab_index":1,"sub_turn_index":null},"content":"x")")},

    // Packets, type by type.
    {"MessageDelta", packet(R"({"type":"message_delta","content":"Hello"})"),
     ev("message_delta", kP + R"(,"content":"Hello")")},
    {"MessageDeltaNoContent", packet(R"({"type":"message_delta"})"),
     ev("message_delta", kP + R"(,"content":"")")},
    {"MessageDeltaContentNotText", packet(R"({"type":"message_delta","content":["a"]})"),
     ev("message_delta", kP + R"(,"content":"")")},
    {"Stop", packet(R"({"type":"stop","stop_reason":"finished"})"),
     ev("stop", kP + R"(,"stop_reason":"finished")")},
    {"StopNoReason", packet(R"({"type":"stop"})"), ev("stop", kP)},
    {"StopReasonNotText", packet(R"({"type":"stop","stop_reason":1})"), ev("stop", kP)},
    {"ErrorPacketNoException", packet(R"({"type":"error"})"),
     ev("error", kP + R"(,"error":"Unknown error","is_retryable":true)")},
    {"ErrorPacketNullException", packet(R"({"type":"error","exception":null})"),
     ev("error", kP + R"(,"error":"null","is_retryable":true)")},
    {"ErrorPacketTextException", packet(R"({"type":"error","exception":"rate limited"})"),
     ev("error", kP + R"(,"error":"rate limited","is_retryable":true)")},
    {"ErrorPacketNumberException", packet(R"({"type":"error","exception":42})"),
     ev("error", kP + R"(,"error":"42","is_retryable":true)")},
    {"ErrorPacketObjectException",
     packet(R"({"type":"error","exception":{"b":1,"a":[true,null,"x"]}})"),
     ev("error", kP + R"(,"error":"{\"a\":[true,null,\"x\"],\"b\":1}","is_retryable":true)")},
    {"Citation", packet(R"({"type":"citation_info","citation_number":3,"document_id":"doc-1"})"),
     ev("citation_info", kP + R"(,"citation_number":3,"document_id":"doc-1")")},
    {"CitationTruncatedAndIllTyped",
     packet(R"({"type":"citation_info","citation_number":2.9,"document_id":9})"),
     ev("citation_info", kP + R"(,"citation_number":2,"document_id":"")")},
    {"CitationNegativeTruncated", packet(R"({"type":"citation_info","citation_number":-2.9})"),
     ev("citation_info", kP + R"(,"citation_number":-2,"document_id":"")")},
    {"CitationNumberText", packet(R"({"type":"citation_info","citation_number":"3"})"),
     ev("citation_info", kP + R"(,"citation_number":0,"document_id":"")")},
    {"CitationHugeNumberSaturates", packet(R"({"type":"citation_info","citation_number":1e300})"),
     ev("citation_info", kP + R"(,"citation_number":9223372036854775807,"document_id":"")")},
    {"MessageStartNoDocuments", packet(R"({"type":"message_start"})"), ev("message_start", kP)},
    {"MessageStartDocumentsNotList", packet(R"({"type":"message_start","final_documents":{}})"),
     ev("message_start", kP)},
    {"MessageStartDocuments",
     packet(
         R"({"type":"message_start","final_documents":[{"document_id":"d1","semantic_identifier":"Doc 1","link":"https://x/1","source_type":"web","extra":1},5,"x",{"document_id":"d2","link":null,"source_type":3}]})"),
     ev("message_start",
        kP +
            R"(,"documents":[{"document_id":"d1","semantic_identifier":"Doc 1","link":"https://x/1","source_type":"web"},{"document_id":"d2","semantic_identifier":"","link":null,"source_type":""}])")},
    {"ReasoningStart", packet(R"({"type":"reasoning_start"})"), ev("reasoning_start", kP)},
    {"ReasoningDelta", packet(R"({"type":"reasoning_delta","reasoning":"hmm"})"),
     ev("reasoning_delta", kP + R"(,"reasoning":"hmm")")},
    {"ReasoningDone", packet(R"({"type":"reasoning_done"})"), ev("reasoning_done", kP)},
    {"CustomTool", packet(R"({"type":"custom_tool_start","tool_name":"Jira Lookup"})"),
     ev("custom_tool_start", kP + R"(,"type":"custom_tool_start","tool_name":"Jira Lookup")")},
    {"CustomToolNoName", packet(R"({"type":"custom_tool_start"})"),
     ev("custom_tool_start", kP + R"(,"type":"custom_tool_start","tool_name":"Custom Tool")")},
    {"CustomToolNameNotText", packet(R"({"type":"custom_tool_start","tool_name":7})"),
     ev("custom_tool_start", kP + R"(,"type":"custom_tool_start","tool_name":"Custom Tool")")},
    {"CustomToolEmptyName", packet(R"({"type":"custom_tool_start","tool_name":""})"),
     ev("custom_tool_start", kP + R"(,"type":"custom_tool_start","tool_name":"Custom Tool")")},
    {"OpenURL", packet(R"({"type":"open_url_start","tool_name":"ignored"})"),
     ev("open_url_start", kP + R"(,"type":"open_url_start","tool_name":"Open Url")")},
    {"FileReader", packet(R"({"type":"file_reader_start"})"),
     ev("file_reader_start", kP + R"(,"type":"file_reader_start","tool_name":"File Reader")")},
    {"PythonTool", packet(R"({"type":"python_tool_start"})"),
     ev("python_tool_start", kP + R"(,"type":"python_tool_start","tool_name":"Python Tool")")},
    {"ImageGeneration", packet(R"({"type":"image_generation_start"})"),
     ev("image_generation_start",
        kP + R"(,"type":"image_generation_start","tool_name":"Image Generation")")},
    {"SearchStart", packet(R"({"type":"search_tool_start","is_internet_search":true})"),
     ev("search_tool_start", kP + R"(,"is_internet_search":true)")},
    {"SearchStartNotBool", packet(R"({"type":"search_tool_start","is_internet_search":"yes"})"),
     ev("search_tool_start", kP + R"(,"is_internet_search":false)")},
    {"SearchQueriesMixed",
     packet(R"({"type":"search_tool_queries_delta","queries":["a",1,"b",null,{"c":1},"c"]})"),
     ev("search_tool_queries_delta", kP + R"(,"queries":["a","b","c"])")},
    {"SearchQueriesNotList", packet(R"({"type":"search_tool_queries_delta","queries":"a"})"),
     ev("search_tool_queries_delta", kP + R"(,"queries":null)")},
    {"SearchQueriesEmpty", packet(R"({"type":"search_tool_queries_delta","queries":[]})"),
     ev("search_tool_queries_delta", kP + R"(,"queries":null)")},
    {"SearchDocuments",
     packet(
         R"({"type":"search_tool_documents_delta","documents":[{"document_id":"d","semantic_identifier":"S","source_type":"slack"}]})"),
     ev("search_tool_documents_delta",
        kP +
            R"(,"documents":[{"document_id":"d","semantic_identifier":"S","link":null,"source_type":"slack"}])")},
    {"SearchDocumentsMissing", packet(R"({"type":"search_tool_documents_delta"})"),
     ev("search_tool_documents_delta", kP + R"(,"documents":null)")},
    {"SearchDocumentsNoObjects",
     packet(R"({"type":"search_tool_documents_delta","documents":[1,"x",null]})"),
     ev("search_tool_documents_delta", kP + R"(,"documents":null)")},
    {"ResearchAgentStart", packet(R"({"type":"research_agent_start","research_task":"find X"})"),
     ev("research_agent_start", kP + R"(,"research_task":"find X")")},
    {"DeepResearchPlanStart", packet(R"({"type":"deep_research_plan_start"})"),
     ev("deep_research_plan_start", kP)},
    {"DeepResearchPlanDelta", packet(R"({"type":"deep_research_plan_delta","content":"1."})"),
     ev("deep_research_plan_delta", kP + R"(,"content":"1.")")},
    {"IntermediateReportStart", packet(R"({"type":"intermediate_report_start"})"),
     ev("intermediate_report_start", kP)},
    {"IntermediateReportDelta", packet(R"({"type":"intermediate_report_delta","content":"part"})"),
     ev("intermediate_report_delta", kP + R"(,"content":"part")")},

    // Unrecognised packets keep the packet object (sorted keys) and the placement.
    {"NewToolStartIsUnknown", packet(R"({"type":"weather_tool_start","z":1,"a":"b"})"),
     ev("unknown", kP + R"(,"raw_data":{"a":"b","type":"weather_tool_start","z":1})")},
    {"TypeCaseSensitive", packet(R"({"type":"Message_Delta","content":"x"})"),
     ev("unknown", kP + R"(,"raw_data":{"content":"x","type":"Message_Delta"})")},
    {"TypeMissing", packet(R"({"content":"x"})"),
     ev("unknown", kP + R"(,"raw_data":{"content":"x"})")},
    {"TypeNotText", packet(R"({"type":5})"), ev("unknown", kP + R"(,"raw_data":{"type":5})")},
    {"TypeEmpty", packet(R"({"type":""})"), ev("unknown", kP + R"(,"raw_data":{"type":""})")},
    {"ObjIsText",
     R"({"placement":{"turn_index":3,"tab_index":1,"sub_turn_index":2},"obj":"hello"})",
     ev("unknown",
        R"("placement":{"turn_index":3,"tab_index":1,"sub_turn_index":2},"raw_data":{"obj":"hello","placement":{"sub_turn_index":2,"tab_index":1,"turn_index":3}})")},
    {"ObjIsNull", R"({"placement":null,"obj":null})",
     ev("unknown", R"("raw_data":{"obj":null,"placement":null})")},
    {"PlacementWithoutObj",
     R"({"placement":{"turn_index":1,"tab_index":1},"type":"message_delta"})",
     ev("unknown",
        R"("raw_data":{"placement":{"tab_index":1,"turn_index":1},"type":"message_delta"})")},
    {"OtherObject", R"({"hello":"world","nested":{"z":[1,2.5,{"y":null,"x":false}],"a":-3}})",
     ev("unknown",
        R"("raw_data":{"hello":"world","nested":{"a":-3,"z":[1,2.5,{"x":false,"y":null}]}})")},
    {"RawDataIntegralFloatWrittenAsInteger",
     R"({"n":12.0,"m":1e2,"f":0.5,"big":18446744073709551615})",
     ev("unknown", R"("raw_data":{"big":18446744073709551615,"f":0.5,"m":100,"n":12})")},
    {"RawDataDuplicateKeyLastWins", R"({"k":1,"k":2})", ev("unknown", R"("raw_data":{"k":2})")},

    // Placement rules.
    {"PlacementSubTurn",
     R"({"placement":{"turn_index":1,"tab_index":2,"sub_turn_index":3},"obj":{"type":"reasoning_done"}})",
     ev("reasoning_done", R"("placement":{"turn_index":1,"tab_index":2,"sub_turn_index":3})")},
    {"PlacementMissingKeys", R"({"placement":{},"obj":{"type":"reasoning_done"}})",
     ev("reasoning_done", R"("placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null})")},
    {"PlacementTextTurn",
     R"({"placement":{"turn_index":"4","tab_index":1.9,"sub_turn_index":"x"},"obj":{"type":"reasoning_done"}})",
     ev("reasoning_done", R"("placement":{"turn_index":0,"tab_index":1,"sub_turn_index":0})")},
    {"PlacementNotObject", R"({"placement":5,"obj":{"type":"reasoning_done"}})",
     ev("reasoning_done", "")},
    {"PlacementNullIsPresentKey",
     R"({"placement":null,"chat_session_id":"s","obj":{"type":"reasoning_done"}})",
     ev("reasoning_done", "")},

    // Duplicate keys: the last value wins.
    {"DuplicateContent", packet(R"({"type":"message_delta","content":"a","content":"b"})"),
     ev("message_delta", kP + R"(,"content":"b")")},

    // Text that is not valid UTF-8 or holds escapes.
    {"InvalidUtf8Replaced",
     packet("{\"type\":\"message_delta\",\"content\":\"a\xFF\xFE"
            "b\xE2\x82\"}"),
     ev("message_delta", kP + ",\"content\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
                              "b\xEF\xBF\xBD\xEF\xBF\xBD\"")},
    {"LoneSurrogateReplaced",
     packet(R"({"type":"message_delta","content":"x\ud800y\udc00z\ud83d\ude00"})"),
     ev("message_delta", kP + ",\"content\":\"x\xEF\xBF\xBDy\xEF\xBF\xBDz\xF0\x9F\x98\x80\"")},
    {"EscapedBackslashBeforeU", packet(R"({"type":"message_delta","content":"a\\ud800"})"),
     ev("message_delta", kP + R"(,"content":"a\\ud800")")},
    {"EscapedNul", packet(R"({"type":"message_delta","content":"a\u0000b\n"})"),
     ev("message_delta", kP + R"(,"content":"a\u0000b\n")")},
    {"UnicodeText", packet(R"({"type":"message_delta","content":"héllo — 日本 😀"})"),
     ev("message_delta", kP + R"(,"content":"héllo — 日本 😀")")},
    {"SurroundingBlanks", "  \t" + packet(R"({"type":"reasoning_done"})") + " \r",
     ev("reasoning_done", kP)},
    // Numbers no 64-bit integer holds do not cost the line: beyond 64 bits a double, beyond a
    // double's range the largest double of its sign.
    {"NumbersOutOfRangeUnderUnknownKeys",
     packet(
         R"({"type":"message_delta","content":"hi","seq":123456789012345678901234567890,"s":-1e400})"),
     ev("message_delta", kP + R"(,"content":"hi")")},
    {"NumbersOutOfRangeInRawData",
     R"({"a":123456789012345678901234567890,"b":[1e400],"c":"1e400"})",
     ev("unknown",
        R"("raw_data":{"a":1.2345678901234568e+29,"b":[1.7976931348623157e+308],"c":"1e400"})")},
};

// The names are used as they stand, giving tests such as
// Lines/ParseStreamLineTest.GivesEvent/NullLine. A new row whose name holds a blank or a dash, or
// repeats another, is refused by GoogleTest when the tests are registered.
INSTANTIATE_TEST_SUITE_P(Lines, ParseStreamLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return info.param.name; });

// A number where text is expected gives what any number gives there (empty text, an absent
// value, the default name), however far beyond a double's or a 64-bit integer's range it lies;
// only a JSON text is taken as text.
class NumberWhereTextIsExpected : public ::testing::TestWithParam<std::string> {};

// Works on its own copy of the text, so the caller's template can be used again for the next
// number. `what` must not be empty: an empty string is found at every position, and the loop would
// not end while the text keeps growing.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains `what` isn't
  // replaced again. In [N,"q",N] with 1e400, the first N is at 1 and the next search starts at 6.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The expected events are the same for every parameter. Ordinary numbers such as 42 run through
// the same rows as 1e400, which shows that the size of a number makes no difference where text is
// wanted.
TEST_P(NumberWhereTextIsExpected, GivesWhatAnyNumberGives) {
  const std::string& n = GetParam();
  // Each capital N in a template becomes the number, so no key or other value in these inputs may
  // contain that letter. The rows cover the different fallbacks: most text members become empty,
  // stop_reason is left out, tool_name takes its default, link becomes null, and a list of queries
  // loses its numbers but keeps "q".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"chat_session_id":N})", ev("session_created", R"("chat_session_id":"")")},
      {R"({"error":N,"stack_trace":N})", ev("error", R"("error":"","is_retryable":true)")},
      {packet(R"({"type":"message_delta","content":N})"),
       ev("message_delta", kP + R"(,"content":"")")},
      {packet(R"({"type":"reasoning_delta","reasoning":N})"),
       ev("reasoning_delta", kP + R"(,"reasoning":"")")},
      {packet(R"({"type":"citation_info","citation_number":1,"document_id":N})"),
       ev("citation_info", kP + R"(,"citation_number":1,"document_id":"")")},
      {packet(R"({"type":"custom_tool_start","tool_name":N})"),
       ev("custom_tool_start", kP + R"(,"type":"custom_tool_start","tool_name":"Custom Tool")")},
      {packet(R"({"type":"research_agent_start","research_task":N})"),
       ev("research_agent_start", kP + R"(,"research_task":"")")},
      {packet(R"({"type":"stop","stop_reason":N})"), ev("stop", kP)},
      {packet(R"({"type":"search_tool_queries_delta","queries":[N,"q",N]})"),
       ev("search_tool_queries_delta", kP + R"(,"queries":["q"])")},
      {packet(R"({"type":"search_tool_documents_delta","documents":[{"document_id":N,)"
              R"("semantic_identifier":N,"link":N,"source_type":N}]})"),
       ev("search_tool_documents_delta",
          kP + R"(,"documents":[{"document_id":"","semantic_identifier":"","link":null,)"
               R"("source_type":""}])")},
  };
  for (const auto& [line, want] : cases) {
    // Only the input is filled in. The expected line stays as written, since the number must not
    // show up anywhere in the event.
    const std::string withNumber = replaceAll(line, "N", n);
    EXPECT_EQ(encode(ParseStreamLine(withNumber)), want) << withNumber;
  }
}

// The values lie on different sides of the limits. 1e400 and 1E+999 exceed a double; 1e308 and the
// thirty-digit integers fit a double's range but no 64-bit integer; 42 and 2.5 fit easily and
// serve as the baseline.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberWhereTextIsExpected,
                         ::testing::Values("1e400", "-1e400", "1E+999", "1e308",
                                           "123456789012345678901234567890",
                                           "-123456789012345678901234567890", "42", "2.5"),
                         [](const auto& info) {
                           std::string name;
                           // Signs and points aren't allowed in test names, so they become
                           // underscores: -1e400 gives _1e400 and 2.5 gives 2_5. The results must
                           // still differ from each other, which the leading underscore ensures
                           // for a number and its negative. std::isalnum takes the plain char here
                           // because the parameters are ASCII; a negative char would be outside
                           // its domain.
                           for (char c : info.param) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Where a number is read as a number it keeps its sign and size as far as a double can: text
// that looks like a number stays text.
TEST(NumbersBeyondRange, ReadAsTheLargestNumberOfTheirSign) {
  // Two limits act in turn. 1e400 is first read as the largest double, about 1.8e308, and the
  // conversion to an integer then saturates at the 64-bit maximum. 1e308 and the thirty-digit
  // number, about 1.2e29, are in range as doubles and meet only the second limit. The negative row
  // must end at the minimum, so the sign has to survive both steps.
  const std::pair<std::string, std::string> cases[] = {
      {"1e400", R"(,"citation_number":9223372036854775807,"document_id":"")"},
      {"-1e400", R"(,"citation_number":-9223372036854775808,"document_id":"")"},
      {"1e308", R"(,"citation_number":9223372036854775807,"document_id":"")"},
      {"123456789012345678901234567890",
       R"(,"citation_number":9223372036854775807,"document_id":"")"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(
        encode(ParseStreamLine(packet(R"({"type":"citation_info","citation_number":)" + n + "}"))),
        ev("citation_info", kP + want))
        << n;
  }
  // Here the number is turned into text instead of an integer, so the limit of the double itself
  // becomes visible: the message holds the largest negative double, not an infinity, which JSON
  // could not express.
  EXPECT_EQ(encode(ParseStreamLine(packet(R"({"type":"error","exception":-1e400})"))),
            ev("error", kP + R"(,"error":"-1.7976931348623157e+308","is_retryable":true)"));
  // The quoted form must come back character for character. Handling of oversized numbers
  // therefore has to tell a number from the same digits inside a string.
  EXPECT_EQ(encode(ParseStreamLine(R"({"chat_session_id":"1e400"})")),
            ev("session_created", R"("chat_session_id":"1e400")"));
}

// Lines that are not a JSON object give a not-retryable "malformed stream data" error event.
class MalformedLineTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// Checks the fields rather than an encoded line, since the wording after the prefix depends on
// what is wrong with the input. The two ASSERT checks come first because the lines after them
// dereference the optional and then the pointer.
TEST_P(MalformedLineTest, GivesMalformedError) {
  auto event = ParseStreamLine(GetParam().second);
  ASSERT_TRUE(event.has_value());
  // get_if gives a null pointer when the variant holds another event type. The next check then
  // stops the test and prints the event that came instead.
  const auto* error = std::get_if<models::ErrorEvent>(&*event);
  ASSERT_NE(error, nullptr) << encode(event);
  EXPECT_TRUE(error->Error.starts_with("malformed stream data: ")) << error->Error;
  // The prefix alone would satisfy the check above, so this one demands that some reason follows
  // it.
  EXPECT_GT(error->Error.size(), std::string("malformed stream data: ").size());
  // Differs from a top-level error object that doesn't say, which the line table expects to be
  // retryable: reading the same bytes again can't mend them.
  EXPECT_FALSE(error->IsRetryable);
  EXPECT_FALSE(error->Placement.has_value());
  EXPECT_FALSE(error->StackTrace.has_value());
  EXPECT_EQ(error->StatusCode, 0);
}

// Rows with a NUL byte pass an explicit length, because a std::string built from a plain literal
// stops at the first NUL. The counts are 11 for {"a":"x\0y"} and 8 for {"a":1} plus the NUL, and
// must be adjusted if the text changes. OnlyNul shows that a NUL isn't a blank, or the line would
// give no event. A bare null isn't listed, since it gives an unknown event.
const std::vector<std::pair<std::string, std::string>> kMalformed = {
    {"Array", "[1,2,3]"},
    {"EmptyArray", "[]"},
    {"Text", "not json"},
    {"JSONString", "\"text\""},
    {"Number", "42"},
    {"True", "true"},
    {"DataPrefix", "data: {\"a\":1}"},
    {"Truncated", "{\"placement\":{\"turn_index\":0"},
    {"TrailingGarbage", "{\"a\":1} x"},
    {"TwoObjects", "{\"a\":1}{\"b\":2}"},
    {"RawNulInString", std::string("{\"a\":\"x\0y\"}", 11)},
    {"NulAfterObject", std::string("{\"a\":1}\0", 8)},
    {"OnlyNul", std::string("\0", 1)},
    {"RawTabInString", "{\"a\":\"x\ty\"}"},
    {"SingleQuotes", "{'a':1}"},
    {"MinusAlone", "{\"a\":-}"},
    {"ExponentWithoutDigits", "{\"a\":1e+}"},
    {"LeadingZero", "{\"a\":01}"},
    {"BadEscape", "{\"a\":\"\\x\"}"},
    {"InvalidUtf8OutsideString", "{\"a\":1\xFF}"},
    {"TooDeep", std::string(100000, '[') + std::string(100000, ']')},
    {"TooDeepObjects",
     [] {
       // Builds 5000 nested objects around a 1, with as many closing braces. The text is well
       // formed and its root is an object, so nothing but its depth can cause the error. The
       // TooDeep row can't show this alone, as an array at the root is refused at any depth.
       std::string s;
       for (int i = 0; i < 5000; ++i) s += "{\"a\":";
       s += "1";
       s += std::string(5000, '}');
       return s;
     }()},
    {"UnclosedDeep", std::string(1 << 20, '[')},
};

// The first member of each pair serves as the test name, so it follows the same naming rules as in
// the line table. The second may hold any bytes, including NUL, and so could not be used for this.
INSTANTIATE_TEST_SUITE_P(Lines, MalformedLineTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return info.param.first; });

// The counterpart of the too-deep rows: 1000 arrays inside one object make 1001 levels and must be
// accepted, while 5000 nested objects are not. A change to the depth limit has to stay between the
// two. The deep value must also survive encoding, which walks the same nesting again.
TEST(ParseStreamLine, DeepButAllowedNestingIsKeptAsRawData) {
  std::string inner = std::string(1000, '[') + std::string(1000, ']');
  auto event = ParseStreamLine("{\"deep\":" + inner + "}");
  ASSERT_TRUE(event.has_value());
  const auto* unknown = std::get_if<models::UnknownEvent>(&*event);
  ASSERT_NE(unknown, nullptr);
  // The input text can serve as the expected output because it consists of brackets only. There
  // are no blanks, keys to sort or numbers to rewrite inside it.
  EXPECT_EQ(models::encodeEventLine(*event),
            ev("unknown", "\"raw_data\":{\"deep\":" + inner + "}"));
}

// The line table expects the same encoded line for null and for {}, with neither member present.
// This test looks at the fields themselves, so it doesn't depend on what the encoder leaves out.
TEST(ParseStreamLine, NullLineHasNoRawData) {
  auto event = ParseStreamLine("null");
  ASSERT_TRUE(event.has_value());
  const auto* unknown = std::get_if<models::UnknownEvent>(&*event);
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(unknown->Placement.has_value());
  EXPECT_EQ(unknown->RawData, nullptr);
}

TEST(ParseStreamLine, ErrorEventsHaveNoStatusCode) {
  // The two inputs reach an ErrorEvent by different routes: one is an error object at the top
  // level, the other a packet whose type is error. Both must leave the status code at 0, and the
  // encoded lines in the table don't show that field.
  for (const auto* line : {R"({"error":"x"})", R"({"placement":{},"obj":{"type":"error"}})"}) {
    auto event = ParseStreamLine(line);
    // The optional is tested first, and && keeps the dereference from running when there is no
    // event.
    ASSERT_TRUE(event && std::holds_alternative<models::ErrorEvent>(*event)) << line;
    EXPECT_EQ(std::get<models::ErrorEvent>(*event).StatusCode, 0);
  }
}

TEST(ParseStreamLine, LongLineAndBufferReuse) {
  // A line near the 1 MiB limit, then small lines again on the same thread.
  std::string content(1000000, 'x');
  // A million characters plus the packet around them stay below 1 MiB, which is 1,048,576 bytes,
  // so the line counts as long but allowed.
  auto big = ParseStreamLine(packet(R"({"type":"message_delta","content":")" + content + "\"}"));
  ASSERT_TRUE(big && std::holds_alternative<models::MessageDeltaEvent>(*big));
  // Compares sizes only, so a failure prints two numbers instead of a megabyte of text.
  EXPECT_EQ(std::get<models::MessageDeltaEvent>(*big).Content.size(), content.size());
  auto small = ParseStreamLine(packet(R"({"type":"message_delta","content":"ok"})"));
  ASSERT_TRUE(small && std::holds_alternative<models::MessageDeltaEvent>(*small));
  // Compares the whole text, because anything left over from the long line in reused storage would
  // show up here as extra or wrong characters.
  EXPECT_EQ(std::get<models::MessageDeltaEvent>(*small).Content, "ok");
}

// Checks the members of the event without the encoder, so a mistake in parsing can't be hidden by
// a matching one in encoding.
TEST(ParseStreamLine, TypedValues) {
  auto event = ParseStreamLine(
      R"({"placement":{"turn_index":1,"tab_index":2},"obj":{"type":"custom_tool_start","tool_name":"T"}})");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(models::EventType(*event), "custom_tool_start");
  // std::get throws if the event is of another type, which ends the test as a failure. The EXPECT
  // on the event type above doesn't stop it.
  const auto& tool = std::get<models::ToolStartEvent>(*event);
  // The parentheses around the braced value are needed: the preprocessor doesn't treat braces as
  // grouping, so the commas inside would be taken as separators of macro arguments.
  EXPECT_EQ(tool.Placement, (models::Placement{1, 2, std::nullopt}));
  EXPECT_EQ(tool.Type, "custom_tool_start");
  EXPECT_EQ(tool.ToolName, "T");
}

// --- Building blocks ------------------------------------------------------------------------

class ValueRulesTest : public ::testing::Test {
 protected:
  // The value of key "v" in the JSON object text.
  MaybeValue value(const std::string& objectText) {
    simdjson::dom::element root;
    // EXPECT is used because ASSERT returns without a value and so compiles only in functions
    // returning void. The input must be a valid JSON object; these tests cover the rules for
    // values, not malformed text.
    EXPECT_EQ(parser_.parse(objectText).get(root), simdjson::SUCCESS);
    return lookup(simdjson::dom::object(root), "v");
  }
  // Kept as a member because simdjson elements refer to memory the parser owns. The parser must
  // outlive the value returned, and the next parse on it invalidates earlier values, so a test has
  // to finish with one value before it calls value() again.
  simdjson::dom::parser parser_;
};

TEST_F(ValueRulesTest, JsonInt) {
  // Fractions are cut toward zero, so -2.9 gives -2, and anything that isn't a number gives 0,
  // even true. 9007199254740993 is 2^53 + 1, which no double can hold; it lies halfway between two
  // doubles and rounds to the even one, 2^53. 18446744073709551615 is 2^64 - 1 and saturates at
  // INT64_MAX.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"v":42})", 42},
      {R"({"v":-7})", -7},
      {R"({"v":2.9})", 2},
      {R"({"v":-2.9})", -2},
      {R"({"v":0.5})", 0},
      {R"({"v":1e3})", 1000},
      {R"({"v":"5"})", 0},
      {R"({"v":true})", 0},
      {R"({"v":null})", 0},
      {R"({"x":1})", 0},
      {R"({"v":[1]})", 0},
      {R"({"v":-1e300})", INT64_MIN},
      {R"({"v":9007199254740993})", 9007199254740992},  // read as a double first
      {R"({"v":18446744073709551615})", INT64_MAX},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(jsonInt(value(text)), want) << text;
}

TEST_F(ValueRulesTest, JsonStringAndToString) {
  // The two conversions agree only on text and on an absent key. For other values jsonString gives
  // empty text, while toString gives compact JSON with keys sorted at each level. An explicit null
  // becomes "null", but a missing key becomes "". The characters <&> must come through without
  // escapes.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // text, jsonString, toString
      {R"({"v":"hi"})", "hi", "hi"},
      {R"({"v":""})", "", ""},
      {R"({"v":null})", "", "null"},
      {R"({"v":42})", "", "42"},
      {R"({"v":-1.5})", "", "-1.5"},
      {R"({"v":true})", "", "true"},
      {R"({"v":[1,"a",null]})", "", R"([1,"a",null])"},
      {R"({"v":{"b":{"d":1,"c":2},"a":"<&>"}})", "", R"({"a":"<&>","b":{"c":2,"d":1}})"},
      {R"({"x":1})", "", ""},
  };
  // Each conversion gets a value from its own parse, and each comparison is finished before the
  // next parse reuses the parser.
  for (const auto& [text, wantString, wantToString] : cases) {
    EXPECT_EQ(jsonString(value(text)), wantString) << text;
    EXPECT_EQ(toString(value(text)), wantToString) << text;
  }
}

TEST_F(ValueRulesTest, ParsePlacement) {
  // A value that isn't an object, or a missing key, gives no placement at all. That differs from
  // the empty object further down, which gives a placement with both indexes 0.
  EXPECT_EQ(parsePlacement(value(R"({"v":5})")), std::nullopt);
  EXPECT_EQ(parsePlacement(value(R"({"v":null})")), std::nullopt);
  EXPECT_EQ(parsePlacement(value(R"({"v":[]})")), std::nullopt);
  EXPECT_EQ(parsePlacement(value(R"({"x":{}})")), std::nullopt);
  EXPECT_EQ(parsePlacement(value(R"({"v":{}})")), (models::Placement{0, 0, std::nullopt}));
  EXPECT_EQ(
      parsePlacement(value(R"({"v":{"turn_index":"1","tab_index":3,"sub_turn_index":null}})")),
      (models::Placement{0, 3, std::nullopt}));
  // For sub_turn_index only null or a missing key means absent. Another value goes through the
  // integer rule, so false gives 0 and not nullopt, and -4.5 below gives -4.
  EXPECT_EQ(parsePlacement(value(R"({"v":{"turn_index":1,"sub_turn_index":false}})")),
            (models::Placement{1, 0, 0}));
  EXPECT_EQ(parsePlacement(value(R"({"v":{"sub_turn_index":-4.5}})")),
            (models::Placement{0, 0, -4}));
}

TEST_F(ValueRulesTest, ParseSearchDocs) {
  // Of the four elements only the two objects count; null and the empty array are skipped without
  // leaving a gap, and the order is kept. The second object's link is a number, so it becomes
  // absent, while its missing text members become empty.
  auto list = value(
      R"({"v":[null,{"document_id":"a","link":"l"},[],{"semantic_identifier":"s","link":5}]})");
  ASSERT_TRUE(list && list->is_array());
  auto docs = parseSearchDocs(simdjson::dom::array(*list));
  // Stops the test if the count is wrong, since the next two lines index into the vector.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0], (models::SearchDoc{"a", "", "l", ""}));
  EXPECT_EQ(docs[1], (models::SearchDoc{"", "s", std::nullopt, ""}));
  // This parse invalidates `list`, so the checks on the first list come before it. A list without
  // objects gives an empty result, not an error.
  auto empty = value(R"({"v":[1,2]})");
  EXPECT_TRUE(parseSearchDocs(simdjson::dom::array(*empty)).empty());
}

TEST_F(ValueRulesTest, ParsePacketObjCarriesPlacement) {
  auto obj = value(R"({"v":{"type":"stop"}})");
  // Three different values, none of them a default, so swapped or dropped members would be
  // noticed. The object itself has no placement: the caller hands it in, and it must arrive in the
  // event unchanged.
  models::Placement where{4, 5, 6};
  auto event = parsePacketObj(simdjson::dom::object(*obj), where);
  EXPECT_EQ(std::get<models::StopEvent>(event).Placement, where);
  // The same object can be read twice because no other parse has happened in between. Without a
  // placement the event's member must stay absent rather than become {0, 0}.
  auto bare = parsePacketObj(simdjson::dom::object(*obj), std::nullopt);
  EXPECT_FALSE(std::get<models::StopEvent>(bare).Placement.has_value());
}

// One _start at the end is dropped, the rest is split at underscores, and each word gets a capital
// first letter with the others in lower case, so WEB_SEARCH gives Web Search. Plain "start" has no
// underscore before it and is kept, while "_start" leaves nothing. The last row needs capitals
// beyond ASCII: é takes two bytes in UTF-8.
TEST(DeriveToolName, EnglishTitleCase) {
  EXPECT_EQ(deriveToolName("open_url_start"), "Open Url");
  EXPECT_EQ(deriveToolName("file_reader_start"), "File Reader");
  EXPECT_EQ(deriveToolName("python_tool_start"), "Python Tool");
  EXPECT_EQ(deriveToolName("image_generation_start"), "Image Generation");
  EXPECT_EQ(deriveToolName("WEB_SEARCH"), "Web Search");
  EXPECT_EQ(deriveToolName("start"), "Start");
  EXPECT_EQ(deriveToolName("_start"), "");
  EXPECT_EQ(deriveToolName("émile_zola_start"), "Émile Zola");
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
  // Only the ends are trimmed, and white space is recognised by code point, not by byte. The next
  // two rows use characters of two and three bytes, such as C2 A0 and E3 80 80, which must be
  // removed whole: taking off single bytes would leave broken UTF-8 behind.
  EXPECT_EQ(trimWhiteSpace(" \t{}\r\n"), "{}");
  EXPECT_EQ(trimWhiteSpace("\xC2\x85{}\xC2\xA0"), "{}");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80"), "x");
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B{}"),
            "\xE2\x80\x8B{}");  // zero width space is not white space
  // C2 is the first byte of some white space characters, but nothing follows it here. The
  // incomplete sequence must be kept, and no byte may be read beyond the end of the text.
  EXPECT_EQ(trimWhiteSpace("\xC2"), "\xC2");
  EXPECT_EQ(trimWhiteSpace(""), "");
}

}  // namespace
}  // namespace telvor::parser
