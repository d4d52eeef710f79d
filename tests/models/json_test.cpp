// JSON mapping of the records and events: byte-exact encodings and the decoding
// rules.

#include "models/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/events.h"
#include "models/json_util.h"
#include "models/records.h"

namespace telvor::models {
namespace {

// The sub-turn is unset on purpose: the encoding writes it as null, while an event without a
// placement leaves out the whole "placement" key.
const Placement kPlacement{1, 2, std::nullopt};
// The encoded form of kPlacement without outer braces, so a case can put "{" before it and append
// further fields after a comma. It must change together with kPlacement.
const std::string kP = R"("placement":{"turn_index":1,"tab_index":2,"sub_turn_index":null})";

// One row of the table: an event with the type name and JSON it must give. The name becomes part
// of the test's name.
struct EventCase {
  std::string name;
  StreamEvent event;
  std::string wantType;
  std::string wantJson;  // compact encoding of the event itself
};

// Holds no state; it exists to bind the table below to the test body.
class EventEncodingTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventEncodingTest, EncodesExactly) {
  const auto& c = GetParam();
  EXPECT_EQ(EventType(c.event), c.wantType);
  EXPECT_EQ(models::dumpJson(toJson(c.event)), c.wantJson);
  // The line wraps the event in an object with "type" first and "event" second. The wanted text is
  // built by joining strings, so it also fixes the key order and the absence of spaces.
  EXPECT_EQ(encodeEventLine(c.event),
            R"({"type":")" + c.wantType + R"(","event":)" + c.wantJson + "}");
}

// Fixes the title and source so that cases differ in id and link alone. A missing link is encoded
// as null, not left out.
SearchDoc doc(std::string id, std::optional<std::string> link) {
  return SearchDoc{std::move(id), "Title", std::move(link), "web"};
}

// The rows use kPlacement, kP and doc(), and namespace-scope values are initialised in order of
// definition, so this table has to stay below them. Some rows pin differences that are easy to
// lose: an error's status is not written, message_start without documents leaves the key out while
// the search events write null, and raw data comes out with sorted keys at each level.
const std::vector<EventCase> kEventCases = {
    {"SessionCreated", SessionCreatedEvent{"abc"}, "session_created",
     R"({"chat_session_id":"abc"})"},
    {"MessageIDWithoutUser", MessageIDEvent{std::nullopt, 12}, "message_id_info",
     R"({"reserved_assistant_message_id":12})"},
    {"MessageIDWithUser", MessageIDEvent{11, 12}, "message_id_info",
     R"({"user_message_id":11,"reserved_assistant_message_id":12})"},
    {"MessageIDUserZero", MessageIDEvent{0, 0}, "message_id_info",
     R"({"user_message_id":0,"reserved_assistant_message_id":0})"},
    {"StopBare", StopEvent{}, "stop", "{}"},
    {"StopFull", StopEvent{kPlacement, "finished"}, "stop",
     "{" + kP + R"(,"stop_reason":"finished"})"},
    {"StopEmptyReason", StopEvent{std::nullopt, ""}, "stop", R"({"stop_reason":""})"},
    {"ErrorWithStatusNoStack", ErrorEvent{std::nullopt, "HTTP 503: down", std::nullopt, true, 503},
     "error", R"({"error":"HTTP 503: down","is_retryable":true})"},
    {"ErrorFull", ErrorEvent{Placement{0, 0, 3}, "x", "trace", false, 0}, "error",
     R"({"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":3},"error":"x","stack_trace":"trace","is_retryable":false})"},
    {"ErrorEmpty", ErrorEvent{}, "error", R"({"error":"","is_retryable":false})"},
    {"MessageStartNoDocuments", MessageStartEvent{kPlacement, {}}, "message_start", "{" + kP + "}"},
    {"MessageStartDocuments",
     MessageStartEvent{std::nullopt, {doc("d1", "https://x"), doc("d2", std::nullopt)}},
     "message_start",
     R"({"documents":[{"document_id":"d1","semantic_identifier":"Title","link":"https://x","source_type":"web"},{"document_id":"d2","semantic_identifier":"Title","link":null,"source_type":"web"}]})"},
    {"MessageDelta", MessageDeltaEvent{kPlacement, "Hi \"there\"\n"}, "message_delta",
     "{" + kP + R"(,"content":"Hi \"there\"\n"})"},
    {"MessageDeltaEmpty", MessageDeltaEvent{}, "message_delta", R"({"content":""})"},
    {"SearchStart", SearchStartEvent{std::nullopt, false}, "search_tool_start",
     R"({"is_internet_search":false})"},
    {"SearchStartInternet", SearchStartEvent{kPlacement, true}, "search_tool_start",
     "{" + kP + R"(,"is_internet_search":true})"},
    {"SearchQueriesNone", SearchQueriesEvent{}, "search_tool_queries_delta", R"({"queries":null})"},
    {"SearchQueries", SearchQueriesEvent{kPlacement, {"a", "b"}}, "search_tool_queries_delta",
     "{" + kP + R"(,"queries":["a","b"]})"},
    {"SearchDocumentsNone", SearchDocumentsEvent{}, "search_tool_documents_delta",
     R"({"documents":null})"},
    {"SearchDocuments", SearchDocumentsEvent{std::nullopt, {doc("d", std::nullopt)}},
     "search_tool_documents_delta",
     R"({"documents":[{"document_id":"d","semantic_identifier":"Title","link":null,"source_type":"web"}]})"},
    {"ReasoningStart", ReasoningStartEvent{}, "reasoning_start", "{}"},
    {"ReasoningStartPlaced", ReasoningStartEvent{kPlacement}, "reasoning_start", "{" + kP + "}"},
    {"ReasoningDelta", ReasoningDeltaEvent{std::nullopt, "hmm"}, "reasoning_delta",
     R"({"reasoning":"hmm"})"},
    {"ReasoningDone", ReasoningDoneEvent{kPlacement}, "reasoning_done", "{" + kP + "}"},
    {"Citation", CitationEvent{kPlacement, 3, "doc-3"}, "citation_info",
     "{" + kP + R"(,"citation_number":3,"document_id":"doc-3"})"},
    {"ToolStartImage", ToolStartEvent{std::nullopt, "image_generation_start", "Image Generation"},
     "image_generation_start",
     R"({"type":"image_generation_start","tool_name":"Image Generation"})"},
    {"ToolStartEmptyName", ToolStartEvent{kPlacement, "custom_tool_start", ""}, "custom_tool_start",
     "{" + kP + R"(,"type":"custom_tool_start","tool_name":""})"},
    {"DeepResearchPlanStart", DeepResearchPlanStartEvent{}, "deep_research_plan_start", "{}"},
    {"DeepResearchPlanDelta", DeepResearchPlanDeltaEvent{kPlacement, "1."},
     "deep_research_plan_delta", "{" + kP + R"(,"content":"1."})"},
    {"ResearchAgentStart", ResearchAgentStartEvent{std::nullopt, "task"}, "research_agent_start",
     R"({"research_task":"task"})"},
    {"IntermediateReportStart", IntermediateReportStartEvent{kPlacement},
     "intermediate_report_start", "{" + kP + "}"},
    {"IntermediateReportDelta", IntermediateReportDeltaEvent{std::nullopt, "r"},
     "intermediate_report_delta", R"({"content":"r"})"},
    {"UnknownAbsent", UnknownEvent{}, "unknown", "{}"},
    {"UnknownEmptyRaw", UnknownEvent{kPlacement, makeRawData(nlohmann::json::object())}, "unknown",
     "{" + kP + "}"},
    {"UnknownSortedRaw",
     UnknownEvent{std::nullopt, makeRawData(nlohmann::json::parse(
                                    R"({"z":{"b":1,"a":[{"d":0,"c":null}]},"a":"x"})"))},
     "unknown", R"({"raw_data":{"a":"x","z":{"a":[{"c":null,"d":0}],"b":1}}})"},
};

// GoogleTest builds the test names from these, so a row's name must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Events, EventEncodingTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return info.param.name; });

TEST(Events, EveryAlternativeHasItsTypeName) {
  // Guards the table below: adding an event type changes the count and points here, where the list
  // of names and the index sequence must grow with it.
  EXPECT_EQ(std::variant_size_v<StreamEvent>, 20u);
  // The order is that of the variant's alternatives. The entry after "citation_info" belongs to
  // the tool start event, which carries its type name in a field, so a default one has no fixed
  // name to give.
  const std::vector<std::string_view> names = {"session_created",
                                               "message_id_info",
                                               "stop",
                                               "error",
                                               "message_start",
                                               "message_delta",
                                               "search_tool_start",
                                               "search_tool_queries_delta",
                                               "search_tool_documents_delta",
                                               "reasoning_start",
                                               "reasoning_delta",
                                               "reasoning_done",
                                               "citation_info",
                                               "",
                                               "deep_research_plan_start",
                                               "deep_research_plan_delta",
                                               "research_agent_start",
                                               "intermediate_report_start",
                                               "intermediate_report_delta",
                                               "unknown"};
  // Expands the indices 0 to 19 into one default-constructed event for each alternative, so the
  // list follows the variant's own order without naming the types.
  auto defaults = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<StreamEvent>{StreamEvent(std::in_place_index<I>)...};
  }
  (std::make_index_sequence<20>());
  // Both lists have 20 entries, and the index is printed on failure because it identifies the
  // alternative.
  for (std::size_t i = 0; i < defaults.size(); ++i)
    EXPECT_EQ(EventType(defaults[i]), names[i]) << i;
}

TEST(Events, PlacementOf) {
  // Session and message id events have no placement field, and asking for one gives nullopt rather
  // than failing to compile.
  EXPECT_EQ(placementOf(SessionCreatedEvent{"x"}), std::nullopt);
  EXPECT_EQ(placementOf(MessageIDEvent{}), std::nullopt);
  // Where the event has the field, its value is returned as it stands.
  EXPECT_EQ(placementOf(MessageDeltaEvent{kPlacement, "x"}), kPlacement);
  EXPECT_EQ(placementOf(UnknownEvent{}), std::nullopt);
}

TEST(Events, UnknownEventComparesRawDataByValue) {
  // Two separate calls with the same content, so a comparison by address would call these unequal.
  UnknownEvent a{std::nullopt, makeRawData(nlohmann::json{{"a", 1}})};
  UnknownEvent b{std::nullopt, makeRawData(nlohmann::json{{"a", 1}})};
  UnknownEvent c{std::nullopt, makeRawData(nlohmann::json{{"a", 2}})};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Absent raw data differs from present raw data, and two absent ones are equal, so the
  // comparison has to deal with null on either side.
  EXPECT_NE(a, UnknownEvent{});
  EXPECT_EQ(UnknownEvent{}, UnknownEvent{});
  // An array is not kept as raw data; the result is null, the same as absent.
  EXPECT_EQ(makeRawData(nlohmann::json::array()), nullptr);
}

// --- Records --------------------------------------------------------------------------------

TEST(RecordEncoding, SendMessagePayloadNewSession) {
  SendMessagePayload p;
  p.Message = "What is Telvor?";
  // A new session is described by this block, and the output then has no "chat_session_id" key.
  p.ChatSessionInfo = ChatSessionCreationInfo{7};
  // A value that is set, so it is written as -1. Left unset, the same key is written as null, as
  // the next test shows.
  p.ParentMessageID = -1;
  p.Origin = "api";
  p.IncludeCitations = true;
  p.Stream = true;
  EXPECT_EQ(
      encodeCompact(p),
      R"({"message":"What is Telvor?","chat_session_info":{"persona_id":7},"parent_message_id":-1,"file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");
}

TEST(RecordEncoding, SendMessagePayloadExistingSession) {
  SendMessagePayload p;
  p.Message = "more";
  // Continuing a session writes the id where the creation block would stand; the block itself is
  // left out.
  p.ChatSessionID = "sess-1";
  // Two descriptors, one with a file name and one without, to show that the name key depends on
  // there being a name.
  p.FileDescriptors = {{"file-9", "image", "a.png"}, {"file-10", "doc", ""}};
  p.Origin = "api";
  EXPECT_EQ(
      encodeCompact(p),
      R"({"message":"more","chat_session_id":"sess-1","parent_message_id":null,"file_descriptors":[{"id":"file-9","type":"image","name":"a.png"},{"id":"file-10","type":"doc"}],"origin":"api","include_citations":false,"stream":false})");
}

TEST(RecordEncoding, SendMessagePayloadEmptySessionIDIsWritten) {
  SendMessagePayload p;
  p.ChatSessionID = "";
  EXPECT_EQ(
      encodeCompact(p),
      R"({"message":"","chat_session_id":"","parent_message_id":null,"file_descriptors":[],"origin":"","include_citations":false,"stream":false})");
}

TEST(RecordEncoding, SearchRequest) {
  SearchRequest onlyQuery;
  onlyQuery.Query = "deploy";
  // Fields that were not set leave no key behind, unlike the payload above, which writes null for
  // an unset parent.
  EXPECT_EQ(encodeCompact(onlyQuery), R"({"query":"deploy"})");

  SearchRequest zeroPersona;
  zeroPersona.Query = "q";
  // Zero is a valid agent id. The field is written because it is set, not because it is non-zero.
  zeroPersona.PersonaID = 0;
  EXPECT_EQ(encodeCompact(zeroPersona), R"({"query":"q","persona_id":0})");

  // Filled by position, so a change in the order of the record's fields breaks this line or shifts
  // its values.
  SearchRequest full{"q", {"slack", "google_drive"}, {"set"}, "2025-01-31T09:15:00Z", 5, true};
  EXPECT_EQ(
      encodeCompact(full),
      R"({"query":"q","sources":["slack","google_drive"],"document_sets":["set"],"time_cutoff":"2025-01-31T09:15:00Z","persona_id":5,"skip_query_expansion":true})");

  SearchRequest empty;
  EXPECT_EQ(encodeCompact(empty), R"({"query":""})");
}

TEST(RecordEncoding, SearchResponse) {
  // Results that were never set are written as null and an empty list as [], so the two stay apart
  // in the output.
  SearchResponse none;
  EXPECT_EQ(encodeCompact(none), R"({"results":null})");
  SearchResponse emptyList{std::vector<SearchResult>{}};
  EXPECT_EQ(encodeCompact(emptyList), R"({"results":[]})");
  // The missing link and date are written as null here rather than dropped, so a reader finds the
  // same keys in each result.
  SearchResponse one{std::vector<SearchResult>{{1, "T", "C", std::nullopt, "web", std::nullopt}}};
  // Fixes the indented layout: two spaces a level and the keys in the record's own order, not
  // sorted by name.
  EXPECT_EQ(encodeIndented(one), R"({
  "results": [
    {
      "citation_id": 1,
      "title": "T",
      "content": "C",
      "link": null,
      "source_type": "web",
      "updated_at": null
    }
  ]
})");
}

TEST(RecordEncoding, OtherRecords) {
  EXPECT_EQ(encodeCompact(Placement{}), R"({"turn_index":0,"tab_index":0,"sub_turn_index":null})");
  EXPECT_EQ(
      encodeCompact(AgentSummary{3, "Helper", "Helps", true, false}),
      R"({"id":3,"name":"Helper","description":"Helps","is_default_persona":true,"is_listed":false})");
  // A list is encoded through toJson() and dumpJson() directly, with 2 as the indent.
  EXPECT_EQ(models::dumpJson(toJson(std::vector<AgentSummary>{{1, "a", "", false, true}}), 2), R"([
  {
    "id": 1,
    "name": "a",
    "description": "",
    "is_default_persona": false,
    "is_listed": true
  }
])");
  // A session without a name writes null. The rename request further down leaves the key out in
  // the same situation, so the two cannot share one rule.
  EXPECT_EQ(encodeCompact(ChatSessionDetails{"s", std::nullopt, 4, "t1", ""}),
            R"({"id":"s","name":null,"persona_id":4,"time_created":"t1","time_updated":""})");
  EXPECT_EQ(
      encodeCompact(ChatSessionDetailResponse{
          "s", "d", std::nullopt, "P", {{1, std::nullopt, 2, "m", "user", "t", std::nullopt}}}),
      R"({"chat_session_id":"s","description":"d","persona_id":null,"persona_name":"P","messages":[{"message_id":1,"parent_message":null,"latest_child_message":2,"message":"m","message_type":"user","time_sent":"t","error":null}]})");
  EXPECT_EQ(
      encodeCompact(CategorizedFilesSnapshot{{{"u1", "f.txt", "file-1", "plain_text"}}}),
      R"({"user_files":[{"id":"u1","name":"f.txt","file_id":"file-1","chat_file_type":"plain_text"}]})");
  EXPECT_EQ(encodeCompact(FileDescriptorPayload{"file-1", "plain_text", ""}),
            R"({"id":"file-1","type":"plain_text"})");
  EXPECT_EQ(encodeCompact(ChatSessionCreationInfo{0}), R"({"persona_id":0})");
  // Without a name the key is missing altogether, which the server can tell from a name that was
  // given.
  EXPECT_EQ(encodeCompact(RenameChatSessionRequest{"s", std::nullopt}),
            R"({"chat_session_id":"s"})");
  EXPECT_EQ(encodeCompact(RenameChatSessionRequest{"s", "New"}),
            R"({"chat_session_id":"s","name":"New"})");
  // A default list of sessions is written as [], whereas a default search response writes null.
  EXPECT_EQ(encodeCompact(ChatSessionsResponse{}), R"({"sessions":[]})");
  EXPECT_EQ(encodeCompact(RenameChatSessionResponse{"n"}), R"({"new_name":"n"})");
}

TEST(RecordEncoding, NonAsciiAndControlText) {
  EXPECT_EQ(encodeCompact(MessageDeltaEvent{std::nullopt, "é\t\x01<&>"}),
            "{\"content\":\"é\\t\\u0001<&>\"}");
}

// --- Decoding -------------------------------------------------------------------------------

TEST(RecordDecoding, ChatSessionDetailsNullNameMissingUpdated) {
  // Three rules in one text: null gives an unset name, a missing "time_updated" leaves the
  // default, and the unknown key "extra" is passed over.
  auto got = decode<ChatSessionDetails>(
      R"({"id":"s1","name":null,"persona_id":3,"time_created":"2025-01-01T00:00:00Z","extra":[1]})");
  // The message is streamed so that a failed decode says why; reading the value comes after this
  // check.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (ChatSessionDetails{"s1", std::nullopt, 3, "2025-01-01T00:00:00Z", ""}));
}

TEST(RecordDecoding, AgentSummaryWithoutIsListed) {
  // The description is plain text that cannot be unset, so null becomes the default value instead
  // of an error. A missing "is_listed" reads as false, so such an agent counts as unlisted.
  auto got =
      decode<AgentSummary>(R"({"id":4,"name":"A","description":null,"is_default_persona":true})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (AgentSummary{4, "A", "", true, false}));
}

TEST(RecordDecoding, AgentList) {
  // A null entry is not skipped: it becomes a default record, and the entries after it keep their
  // positions.
  auto got = decode<std::vector<AgentSummary>>(
      R"([{"id":1,"name":"a","is_listed":true},null,{"id":2,"name":"b","is_listed":false,"owner":{"x":1}}])");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (AgentSummary{1, "a", "", false, true}));
  EXPECT_EQ((*got)[1], AgentSummary{});
  EXPECT_EQ((*got)[2], (AgentSummary{2, "b", "", false, false}));

  // A null document decodes to an empty list, and the blanks around it do not matter.
  auto null = decode<std::vector<AgentSummary>>(" null ");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
}

TEST(RecordDecoding, SearchResponseNullVersusEmpty) {
  // A missing key and an explicit null both leave the results unset, while [] sets them to an
  // empty list. The re-encoding at the end relies on that difference.
  auto missing = decode<SearchResponse>("{}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Results.has_value());
  auto null = decode<SearchResponse>(R"({"results":null})");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->Results.has_value());
  auto empty = decode<SearchResponse>(R"({"results":[]})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Results.has_value());
  EXPECT_TRUE(empty->Results->empty());

  // The "score" key is unknown and ignored, and the second entry has a title alone, so its other
  // fields take their defaults.
  auto full = decode<SearchResponse>(
      R"({"results":[{"citation_id":1,"title":"T","content":"C","link":"L","source_type":"s","updated_at":"u","score":0.9},{"title":"U"}]})");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->Results->size(), 2u);
  EXPECT_EQ((*full->Results)[0], (SearchResult{1, "T", "C", "L", "s", "u"}));
  // The unset citation number stays unset; it does not turn into 0.
  EXPECT_EQ((*full->Results)[1],
            (SearchResult{std::nullopt, "U", "", std::nullopt, "", std::nullopt}));
  // Re-encoding keeps null versus [] and the declared key order.
  EXPECT_EQ(encodeCompact(*missing), R"({"results":null})");
  EXPECT_EQ(encodeCompact(*empty), R"({"results":[]})");
}

TEST(RecordDecoding, ChatSessionDetailResponse) {
  // Spread over several lines, so white space between tokens is covered as well. Null leaves the
  // name and the parent unset beside fields that have values.
  auto got = decode<ChatSessionDetailResponse>(R"({
    "chat_session_id": "s", "description": "d", "persona_id": 2, "persona_name": null,
    "messages": [{"message_id": 5, "parent_message": null, "latest_child_message": 6,
                  "message": "hi", "message_type": "user", "time_sent": "t", "error": null}]})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(
      *got,
      (ChatSessionDetailResponse{
          "s", "d", 2, std::nullopt, {{5, std::nullopt, 6, "hi", "user", "t", std::nullopt}}}));
}

TEST(RecordDecoding, UploadAndSmallAnswers) {
  auto files = decode<CategorizedFilesSnapshot>(
      R"({"user_files":[{"id":"u","name":"n","file_id":"f","chat_file_type":"image"}],"folders":[]})");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (CategorizedFilesSnapshot{{{"u", "n", "f", "image"}}}));
  // Null for this list gives an empty one. The record has no unset state for it, unlike the search
  // results.
  auto noFiles = decode<CategorizedFilesSnapshot>(R"({"user_files":null})");
  ASSERT_TRUE(noFiles);
  EXPECT_TRUE(noFiles->UserFiles.empty());

  // Sessions with little more than an id decode without complaint; the fields they lack take
  // defaults.
  auto sessions =
      decode<ChatSessionsResponse>(R"({"sessions":[{"id":"a"},{"id":"b","name":"B"}]})");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->Sessions.size(), 2u);
  EXPECT_EQ(sessions->Sessions[1].Name, "B");
  // A missing list is treated like an empty one.
  auto noSessions = decode<ChatSessionsResponse>("{}");
  ASSERT_TRUE(noSessions);
  EXPECT_TRUE(noSessions->Sessions.empty());

  auto renamed = decode<RenameChatSessionResponse>("{}");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->NewName, "");
}

TEST(RecordDecoding, RequestRecordsRoundTrip) {
  // Sets fields that differ from their defaults, so that a field lost in either direction makes
  // the comparison fail.
  SendMessagePayload p;
  p.Message = "m";
  p.ChatSessionInfo = ChatSessionCreationInfo{3};
  p.ParentMessageID = -1;
  p.FileDescriptors = {{"f", "t", "n"}};
  p.Origin = "api";
  p.IncludeCitations = true;
  p.Stream = true;
  auto back = decode<SendMessagePayload>(encodeCompact(p));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  // The empty second list is not written at all and must come back empty. Agent 0 must come back
  // as a set value, not as unset.
  SearchRequest r{"q", {"a"}, {}, "t", 0, true};
  auto backRequest = decode<SearchRequest>(encodeCompact(r));
  ASSERT_TRUE(backRequest);
  EXPECT_EQ(*backRequest, r);
}

TEST(RecordDecoding, InvalidUtf8AndSurrogatesAreReplaced) {
  // The literal is split after \xFF because a hex escape takes as many hex digits as follow, and
  // "b" is one. The description is a lone low surrogate, which is valid JSON syntax but not a
  // character.
  auto got = decode<AgentSummary>(
      "{\"name\":\"a\xFF"
      "b\",\"description\":\"\\udc00\"}");
  ASSERT_TRUE(got) << got.error().message();
  // The invalid byte becomes the three bytes of U+FFFD, and the text around it is kept.
  EXPECT_EQ(got->Name,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(got->Description, "\xEF\xBF\xBD");
}

TEST(RecordDecoding, NumbersOutOfRangeAreIgnoredUnlessAFieldReadsThem) {
  // The numbers 2^64, 1e400 and the long negative one lie outside the 64-bit or double ranges.
  // They sit under keys that the record does not have, so they must not spoil the rest.
  auto got = decode<std::vector<AgentSummary>>(
      R"([{"id":1,"name":"A","is_listed":true,"hash":18446744073709551616,"score":1e400,)"
      R"("neg":-99999999999999999999,"list":[1E+999,2]}])");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "A");

  // The same kind of number fails once a declared field has to read it, and the error names the
  // record, the field and the wanted kind.
  auto beyond64 = decode<AgentSummary>(R"({"id":123456789012345678901234567890})");
  ASSERT_FALSE(beyond64);
  EXPECT_NE(beyond64.error().message().find("AgentSummary.id (integer)"), std::string::npos)
      << beyond64.error().message();
  // A number past the range of a double takes a different route from a long integer, but must end
  // in the same error.
  auto beyondDouble = decode<AgentSummary>(R"({"id":1e400})");
  ASSERT_FALSE(beyondDouble);
  EXPECT_NE(beyondDouble.error().message().find("AgentSummary.id (integer)"), std::string::npos)
      << beyondDouble.error().message();
}

TEST(RecordDecoding, DuplicateKeyLastWins) {
  // Repeating a key is not an error: the later value replaces the earlier one, so the id is 2 and
  // not 1.
  auto got = decode<AgentSummary>(R"({"id":1,"id":2})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, 2);
}

// One row of the error table. Rows are decoded as the same record type, so a faulty text has to
// use that record's keys or the keys of its messages.
struct BadCase {
  std::string name;
  std::string text;
  std::string wantError;  // a part of the message
};

class RecordDecodingErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(RecordDecodingErrorTest, Fails) {
  const auto& c = GetParam();
  auto got = decode<ChatSessionDetailResponse>(c.text);
  // Stops before error() is read, which would have no meaning on a successful result, and prints
  // the text that was wrongly accepted.
  ASSERT_FALSE(got) << c.text;
  // Searches for a part of the message, so the wording around it may change without touching the
  // table.
  EXPECT_NE(got.error().message().find(c.wantError), std::string::npos) << got.error().message();
}

// The rows run from broken syntax through wrong kinds to limits. For integers there is no
// conversion: "5" is text, 1e2 is refused because of its exponent although it equals 100, and
// 18446744073709551615 is 2^64 - 1, past the signed 64-bit maximum of 9223372036854775807. A fault
// inside a message names the message's record and not the outer one. The last row nests 5000 lists
// under an unknown key, so depth is limited even for values that nobody reads.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordDecodingErrorTest,
    ::testing::ValuesIn(std::vector<BadCase>{
        {"NotJSON", "<html>", "JSON"},
        {"Truncated", R"({"chat_session_id":"s")", ""},
        {"TrailingData", R"({} {})", ""},
        {"TopLevelList", "[]", "cannot decode array as value (ChatSessionDetailResponse)"},
        {"TextForText", R"({"chat_session_id":5})",
         "cannot decode number 5 as ChatSessionDetailResponse.chat_session_id (text)"},
        // However far beyond a double's range, a number is not the text of its digits.
        {"BeyondDoubleForText", R"({"chat_session_id":1e400})",
         "cannot decode number 1.7976931348623157e+308 as "
         "ChatSessionDetailResponse.chat_session_id (text)"},
        {"NegativeBeyondDoubleForText", R"({"description":-1e400})",
         "cannot decode number -1.7976931348623157e+308 as "
         "ChatSessionDetailResponse.description (text)"},
        {"LargeDoubleForText", R"({"persona_name":1e308})",
         "ChatSessionDetailResponse.persona_name (text)"},
        {"Beyond64BitsForText", R"({"messages":[{"message":123456789012345678901234567890}]})",
         "ChatMessageDetail.message (text)"},
        {"TextForInteger", R"({"persona_id":"5"})",
         "ChatSessionDetailResponse.persona_id (integer)"},
        {"FractionForInteger", R"({"persona_id":1.5})", "number 1.5"},
        {"ExponentForInteger", R"({"persona_id":1e2})", "(integer)"},
        {"IntegerOverflow", R"({"persona_id":18446744073709551615})", "(integer)"},
        {"ObjectForList", R"({"messages":{}})", "ChatSessionDetailResponse.messages (list)"},
        {"NestedBadField", R"({"messages":[{"message_id":"x"}]})",
         "ChatMessageDetail.message_id (integer)"},
        {"BoolForText", R"({"messages":[{"error":true}]})",
         "cannot decode bool as ChatMessageDetail.error (text)"},
        {"TooDeep", R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}", "deep"},
    }),
    [](const auto& info) { return info.param.name; });

TEST(RecordDecoding, WrongKindOfFlag) {
  // The word "true" in quotes is not taken for a boolean.
  auto got = decode<AgentSummary>(R"({"is_listed":"true"})");
  ASSERT_FALSE(got);
  // Compared in full, unlike the table above, so it pins the form of the message: the kind that
  // was found, then the record and field, then the kind that was wanted.
  EXPECT_EQ(got.error().message(), "cannot decode string as AgentSummary.is_listed (flag)");
}

TEST(RecordDecoding, TopLevelNullIsZero) {
  // Null in place of the record gives a default one. A list in the same place is an error, as the
  // table above shows.
  auto got = decode<ChatSessionDetailResponse>("null");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ChatSessionDetailResponse{});
}

}  // namespace
}  // namespace telvor::models
