// Every record against its wire form: a full document decodes and encodes back byte for byte, an
// empty one gives the encoding of the zero values, and each kind of wrong value fails with its
// exact message. The tables pin what the field lists must keep.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/json_util.h"
#include "models/records.h"

namespace telvor::models {
namespace {

// One row per record type. The type itself is hidden inside the function member, so rows for
// different records fit in one vector and run through the same four test bodies.
struct WireCase {
  // Doubles as the test's name suffix and as the record name expected in error messages, so it
  // must match the name used there, be unique in the table and hold only letters, digits and
  // underscores.
  std::string name;
  // decode then encode compactly; the decoding error's message on failure.
  std::function<std::string(std::string_view)> roundTrip;
  std::string full;       // every field set; encodes back to itself
  std::string fromEmpty;  // the encoding of what `{}` decodes to
  std::string bad;        // a document with one value of the wrong kind
  std::string badError;   // its exact message
};

// Folds both outcomes into one string, so a plain comparison covers success and failure and a
// mismatch shows the decoding error. The "error: " prefix cannot be confused with a result, since
// no JSON text starts with an e. T appears in no parameter, so callers must name it.
template <typename T>
std::string roundTrip(std::string_view text) {
  auto decoded = decode<T>(text);
  if (!decoded) {
    return "error: " + decoded.error().message();
  }
  return encodeCompact(*decoded);
}

// Builds a row for T, binding roundTrip<T> and adding the "error: " prefix so that the table holds
// the bare message. The compiler does not check that name belongs to T; a mismatch shows up in
// NotAnObjectNamesTheRecord.
template <typename T>
WireCase wire(std::string name, std::string full, std::string fromEmpty, std::string bad,
              std::string badError) {
  // Initialisation goes by position, so this order must follow the members of WireCase. Apart from
  // the function they are all strings, and two swapped ones would still compile.
  return {std::move(name),      roundTrip<T>,   std::move(full),
          std::move(fromEmpty), std::move(bad), "error: " + std::move(badError)};
}

// Arguments run: name, full, fromEmpty, bad, badError. Absent optional values come out in one of
// two ways: Placement writes sub_turn_index as null, while SearchRequest leaves sources out. For
// nested records the message names the innermost place that failed: {"messages":[7]} blames
// ChatSessionDetailResponse.messages, as the element is no object, but {"user_files":[{"id":1}]}
// blames UserFileSnapshot.id. Null is not a wrong kind: the bad document of FileDescriptorPayload
// has a null type and fails only at name.
const std::vector<WireCase> kCases = {
    wire<Placement>("Placement", R"({"turn_index":1,"tab_index":-2,"sub_turn_index":3})",
                    R"({"turn_index":0,"tab_index":0,"sub_turn_index":null})",
                    R"({"sub_turn_index":"3"})",
                    "cannot decode string as Placement.sub_turn_index (integer)"),
    wire<SearchDoc>(
        "SearchDoc",
        R"({"document_id":"d","semantic_identifier":"S","link":"https://l","source_type":"web"})",
        R"({"document_id":"","semantic_identifier":"","link":null,"source_type":""})",
        R"({"link":7})", "cannot decode number 7 as SearchDoc.link (text)"),
    wire<AgentSummary>(
        "AgentSummary",
        R"({"id":9,"name":"N","description":"D","is_default_persona":true,"is_listed":true})",
        R"({"id":0,"name":"","description":"","is_default_persona":false,"is_listed":false})",
        R"({"is_default_persona":1})",
        "cannot decode number 1 as AgentSummary.is_default_persona (flag)"),
    wire<ChatSessionDetails>(
        "ChatSessionDetails",
        R"({"id":"s","name":"N","persona_id":0,"time_created":"c","time_updated":"u"})",
        R"({"id":"","name":null,"persona_id":null,"time_created":"","time_updated":""})",
        R"({"time_created":[]})", "cannot decode array as ChatSessionDetails.time_created (text)"),
    wire<ChatMessageDetail>(
        "ChatMessageDetail",
        R"({"message_id":1,"parent_message":0,"latest_child_message":2,"message":"m",)"
        R"("message_type":"assistant","time_sent":"t","error":""})",
        R"({"message_id":0,"parent_message":null,"latest_child_message":null,"message":"",)"
        R"("message_type":"","time_sent":"","error":null})",
        R"({"latest_child_message":false})",
        "cannot decode bool as ChatMessageDetail.latest_child_message (integer)"),
    wire<ChatSessionDetailResponse>(
        "ChatSessionDetailResponse",
        R"({"chat_session_id":"s","description":"d","persona_id":4,"persona_name":"P",)"
        R"("messages":[{"message_id":1,"parent_message":null,"latest_child_message":null,)"
        R"("message":"","message_type":"","time_sent":"","error":null}]})",
        R"({"chat_session_id":"","description":null,"persona_id":null,"persona_name":null,)"
        R"("messages":[]})",
        R"({"messages":[7]})",
        "cannot decode number 7 as ChatSessionDetailResponse.messages "
        "(ChatMessageDetail)"),
    wire<SearchRequest>(
        "SearchRequest",
        R"({"query":"q","sources":["a","b"],"document_sets":["s"],"time_cutoff":"t",)"
        R"("persona_id":0,"skip_query_expansion":true})",
        R"({"query":""})", R"({"sources":["a",1]})",
        "cannot decode number 1 as SearchRequest.sources (text)"),
    wire<SearchResult>(
        "SearchResult",
        R"({"citation_id":2,"title":"T","content":"C","link":"L","source_type":"s",)"
        R"("updated_at":"u"})",
        R"({"citation_id":null,"title":"","content":"","link":null,"source_type":"",)"
        R"("updated_at":null})",
        R"({"updated_at":{}})", "cannot decode object as SearchResult.updated_at (text)"),
    wire<SearchResponse>("SearchResponse",
                         R"({"results":[{"citation_id":null,"title":"T","content":"","link":null,)"
                         R"("source_type":"","updated_at":null}]})",
                         R"({"results":null})", R"({"results":"x"})",
                         "cannot decode string as SearchResponse.results (list)"),
    wire<UserFileSnapshot>(
        "UserFileSnapshot", R"({"id":"u","name":"n","file_id":"f","chat_file_type":"image"})",
        R"({"id":"","name":"","file_id":"","chat_file_type":""})", R"({"chat_file_type":2.5})",
        "cannot decode number 2.5 as UserFileSnapshot.chat_file_type (text)"),
    wire<CategorizedFilesSnapshot>(
        "CategorizedFilesSnapshot",
        R"({"user_files":[{"id":"u","name":"n","file_id":"f","chat_file_type":"t"}]})",
        R"({"user_files":[]})", R"({"user_files":[{"id":1}]})",
        "cannot decode number 1 as UserFileSnapshot.id (text)"),
    wire<FileDescriptorPayload>("FileDescriptorPayload",
                                R"({"id":"f","type":"image","name":"a.png"})",
                                R"({"id":"","type":""})", R"({"type":null,"name":true})",
                                "cannot decode bool as FileDescriptorPayload.name (text)"),
    wire<ChatSessionCreationInfo>("ChatSessionCreationInfo", R"({"persona_id":-7})",
                                  R"({"persona_id":0})", R"({"persona_id":"7"})",
                                  "cannot decode string as ChatSessionCreationInfo.persona_id "
                                  "(integer)"),
    wire<SendMessagePayload>(
        "SendMessagePayload",
        R"({"message":"m","chat_session_id":"s","chat_session_info":{"persona_id":3},)"
        R"("parent_message_id":5,"file_descriptors":[{"id":"f","type":"t"}],"origin":"api",)"
        R"("include_citations":true,"stream":true})",
        R"({"message":"","parent_message_id":null,"file_descriptors":[],"origin":"",)"
        R"("include_citations":false,"stream":false})",
        R"({"chat_session_info":[]})",
        "cannot decode array as SendMessagePayload.chat_session_info (ChatSessionCreationInfo)"),
    wire<ChatSessionsResponse>(
        "ChatSessionsResponse",
        R"({"sessions":[{"id":"a","name":null,"persona_id":1,"time_created":"",)"
        R"("time_updated":""}]})",
        R"({"sessions":[]})", R"({"sessions":[{"persona_id":1.25}]})",
        "cannot decode number 1.25 as ChatSessionDetails.persona_id (integer)"),
    wire<RenameChatSessionRequest>("RenameChatSessionRequest",
                                   R"({"chat_session_id":"s","name":""})",
                                   R"({"chat_session_id":""})", R"({"name":["n"]})",
                                   "cannot decode array as RenameChatSessionRequest.name (text)"),
    wire<RenameChatSessionResponse>("RenameChatSessionResponse", R"({"new_name":"n"})",
                                    R"({"new_name":""})", R"({"new_name":0})",
                                    "cannot decode number 0 as RenameChatSessionResponse.new_name "
                                    "(text)"),
};

class WireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireTest, FullDocumentRoundTripsByteForByte) {
  const auto& c = GetParam();
  // The comparison is on text, so member order, spacing and null handling count as well as the
  // values. Some full documents hold zeros, such as persona_id 0 in ChatSessionDetails, which must
  // not turn into the null that an absent field gives.
  EXPECT_EQ(c.roundTrip(c.full), c.full);
}

TEST_P(WireTest, EmptyDocumentGivesTheZeroValues) {
  const auto& c = GetParam();
  EXPECT_EQ(c.roundTrip("{}"), c.fromEmpty);
  // A top-level null decodes like an empty object instead of failing, so both inputs share one
  // expected encoding.
  EXPECT_EQ(c.roundTrip("null"), c.fromEmpty);
}

TEST_P(WireTest, WrongKindOfValueNamesTheField) {
  const auto& c = GetParam();
  // The message gives the kind found, the record and field, and the kind wanted in parentheses.
  // Numbers also show their text: 7 in link gives "number 7 as SearchDoc.link (text)", while "3"
  // in sub_turn_index gives just "string".
  EXPECT_EQ(c.roundTrip(c.bad), c.badError);
}

TEST_P(WireTest, NotAnObjectNamesTheRecord) {
  const auto& c = GetParam();
  // With no field to name, the message says value and puts the record in parentheses. The inner
  // quotes make the input a JSON string; a bare x would not be JSON at all.
  EXPECT_EQ(c.roundTrip("\"x\""), "error: cannot decode string as value (" + c.name + ")");
  EXPECT_EQ(c.roundTrip("-3"), "error: cannot decode number -3 as value (" + c.name + ")");
}

INSTANTIATE_TEST_SUITE_P(Records, WireTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A list of any record: null elements are zero values, and the list itself must be a list.
TEST(WireLists, ElementsAndKinds) {
  // The null element counts as a record rather than being skipped, so the result has two entries,
  // and the second keeps id 2 with zero values elsewhere.
  auto agents = decode<std::vector<AgentSummary>>(R"([null,{"id":2}])");
  ASSERT_TRUE(agents) << agents.error().message();
  EXPECT_EQ(models::dumpJson(toJson(*agents)),
            R"([{"id":0,"name":"","description":"","is_default_persona":false,"is_listed":false},)"
            R"({"id":2,"name":"","description":"","is_default_persona":false,"is_listed":false}])");
  auto notList = decode<std::vector<Placement>>(R"({"turn_index":1})");
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().message(), "cannot decode object as value (list)");
  // The first element decodes to zero values, so the failure comes from the second. One bad
  // element fails the whole list, and the message names the element's record but not its position.
  auto badElement = decode<std::vector<SearchDoc>>(R"([{},"x"])");
  ASSERT_FALSE(badElement);
  EXPECT_EQ(badElement.error().message(), "cannot decode string as value (SearchDoc)");
  auto empty = decode<std::vector<RenameChatSessionResponse>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Values that reach the zero value must still be written where the policy says so.
TEST(WireLists, LeftOutOnlyWhenEmpty) {
  // Empty lists and a false flag that were given are dropped just like absent ones, so the
  // encoding cannot tell the two apart.
  EXPECT_EQ(roundTrip<SearchRequest>(
                R"({"query":"","sources":[],"document_sets":[],"skip_query_expansion":false})"),
            R"({"query":""})");
  // An empty name is dropped here, whereas RenameChatSessionRequest keeps one: its full row
  // round-trips "name":"" and its {} row leaves name out.
  EXPECT_EQ(roundTrip<FileDescriptorPayload>(R"({"id":"a","type":"b","name":""})"),
            R"({"id":"a","type":"b"})");
  // An empty chat_session_id that was given is written, while the {} row, where it is absent,
  // leaves it out. A null list decodes to an empty one and is written as [].
  EXPECT_EQ(roundTrip<SendMessagePayload>(R"({"chat_session_id":"","file_descriptors":null})"),
            R"({"message":"","chat_session_id":"","parent_message_id":null,)"
            R"("file_descriptors":[],"origin":"","include_citations":false,"stream":false})");
  // Here absent and empty differ: {} encodes results as null, but an empty list stays [].
  EXPECT_EQ(roundTrip<SearchResponse>(R"({"results":[]})"), R"({"results":[]})");
  EXPECT_EQ(roundTrip<ChatSessionDetailResponse>(R"({"messages":[null]})"),
            R"({"chat_session_id":"","description":null,"persona_id":null,"persona_name":null,)"
            R"("messages":[{"message_id":0,"parent_message":null,"latest_child_message":null,)"
            R"("message":"","message_type":"","time_sent":"","error":null}]})");
}

}  // namespace
}  // namespace telvor::models
