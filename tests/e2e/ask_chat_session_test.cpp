// `ask --chat-session`: a follow-up question in an existing conversation.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/cli_fixture.h"
#include "support/env.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::deltaLine;
using telvor::testing::jsonRoute;
using telvor::testing::Route;
using telvor::testing::stopLine;

// A follow-up takes two requests: a GET that loads the session, answered by sessionRoute, and then
// the POST with the question, answered by answerRoute.
class AskChatSession : public telvor::testing::CliTest {
 protected:
  // messages is pasted in as raw JSON, so it must be a complete array, and id must need no
  // escaping.
  static Route sessionRoute(const std::string& id, const std::string& messages) {
    return jsonRoute(
        "GET", "/api/chat/get-chat-session/" + id, 200,
        R"({"chat_session_id":")" + id + R"(","persona_id":3,"messages":)" + messages + "}");
  }
  // Takes ready-made event lines, one JSON object each, and sends them as a single chunk.
  static Route answerRoute(const std::string& lines) {
    Route r;
    r.method = "POST";
    r.path = "/api/chat/send-chat-message";
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.chunks = {{lines, 0}};
    return r;
  }
};

TEST_F(AskChatSession, SendsTheFollowUpWithTheSessionAndItsLastMessageAsParent) {
  // Message 12 answers message 11 and is the last in the session, so the new question has to hang
  // below 12.
  const std::string twoTurns =
      R"([{"message_id":11,"parent_message":null,"message":"q","message_type":"user"},)"
      R"({"message_id":12,"parent_message":11,"message":"a","message_type":"assistant"}])";
  // The parent is 12 after two turns and -1 when the session has no messages yet. The typed "
  // s-7\n" must lose its surrounding whitespace both in the path of the GET and in the body of the
  // POST.
  struct Case {
    std::string typedID;
    std::string messages;
    std::string body;
  } cases[] = {
      {"s-7", twoTurns,
       R"({"message":"And then?","chat_session_id":"s-7","parent_message_id":12,)"
       R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})"},
      {"s-7", "[]",
       R"({"message":"And then?","chat_session_id":"s-7","parent_message_id":-1,)"
       R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})"},
      // An id pasted with the line break that ended it.
      {" s-7\n", twoTurns,
       R"({"message":"And then?","chat_session_id":"s-7","parent_message_id":12,)"
       R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})"},
  };
  for (const auto& c : cases) {
    server.setRoutes(
        {sessionRoute("s-7", c.messages), answerRoute(deltaLine("more") + stopLine())});
    server.clearRequests();
    auto o = options({"ask", "--chat-session", c.typedID, "And then?"});
    o.env["TELVOR_PERSONA_ID"] = "5";  // a continued session keeps its own agent
    auto r = telvor::testing::runCli(o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "more\n");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/chat/get-chat-session/s-7");
    EXPECT_EQ(reqs[1].path, "/api/chat/send-chat-message");
    // Compared as text, so an added agent field, such as the 5 from the environment, would fail
    // the match.
    EXPECT_EQ(reqs[1].body, c.body) << c.messages;
  }
}

TEST_F(AskChatSession, AFailedFetchEndsWithTheCodeOfItsCauseAndSendsNothing) {
  // The HTTP status decides the exit code: 404 gives 9, 401 gives 4 and 500 gives 8.
  struct Case {
    int status;
    std::string body;
    int exitCode;
  } cases[] = {
      {404, R"({"detail":"Chat session not found"})", 9}, {401, "bad token", 4}, {500, "boom", 8}};
  for (const auto& c : cases) {
    server.setRoutes({jsonRoute("GET", "/api/chat/get-chat-session/*", c.status, c.body)});
    server.clearRequests();
    auto r = cli({"ask", "--chat-session", "gone", "q"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.status;
    // The server's body is printed as received, JSON or not, so a 500 ends in "HTTP 500: boom".
    EXPECT_EQ(r.err, "Error: failed to load chat session: HTTP " + std::to_string(c.status) + ": " +
                         c.body + "\n");
    // One request means the question was not sent after the failed load.
    ASSERT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(AskChatSession, AnUnreachableServerIsExitFive) {
  auto o = options({"ask", "--chat-session", "s-1", "q"});
  // A local port picked because it was free: the connection itself fails, so there is no HTTP
  // status to derive the exit code from.
  o.env["TELVOR_SERVER_URL"] = "http://127.0.0.1:" + std::to_string(telvor::testing::freePort());
  auto r = telvor::testing::runCli(o);
  EXPECT_EQ(r.exitCode, 5) << r.err;
  // Only the start is fixed; the rest depends on the transport's own message.
  EXPECT_TRUE(r.err.starts_with("Error: failed to load chat session: ")) << r.err;
}

TEST_F(AskChatSession, RefusesAnEmptyIdAndAnAgentBeforeAnyRequest) {
  // An id of nothing but whitespace counts as empty. The agent is refused because the flag is
  // present, whatever its value, so 0 is rejected as well, and the order of the two flags does not
  // matter.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ask", "--chat-session", "", "q"}, "Error: --chat-session must not be empty\n"},
      {{"ask", "--chat-session", " \t\n", "q"}, "Error: --chat-session must not be empty\n"},
      {{"ask", "--chat-session", "s-1", "--agent-id", "3", "q"},
       "Error: --agent-id cannot be used with --chat-session\n"},
      {{"ask", "--agent-id", "0", "--chat-session", "s-1", "q"},
       "Error: --agent-id cannot be used with --chat-session\n"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.args[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(server.requests().empty());
  }
  // With valid arguments but no configuration the exit code is 3, distinct from the 2 for wrong
  // usage.
  auto r = cli({"ask", "--chat-session", "s-1", "q"}, /*configured=*/false);
  EXPECT_EQ(r.exitCode, 3) << r.err;
}

TEST_F(AskChatSession, JsonModePrintsTheFollowUpsEvents) {
  server.setRoutes({sessionRoute("s-7", "[]"), answerRoute(deltaLine("x") + stopLine())});
  auto r = cli({"ask", "--json", "--chat-session", "s-7", "q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Only the answer's events are printed; loading the session leaves no line of its own.
  EXPECT_EQ(
      r.out,
      R"({"type":"message_delta","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"content":"x"}})"
      "\n"
      R"({"type":"stop","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"stop_reason":"finished"}})"
      "\n");
}

// No session_created event comes for a session that exists: the stop names the continued one.
TEST_F(AskChatSession, AnInterruptStopsTheContinuedSession) {
  Route stream = answerRoute(deltaLine("partial"));
  // The stream has no stop line and stays open after the first delta, so the program is still
  // waiting for more when the signal comes.
  stream.end = Route::End::Stall;
  server.setRoutes({sessionRoute("s-9", "[]"), stream,
                    jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}")});
  auto o = options({"ask", "--chat-session", "s-9", "q"});
  telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
  child.closeStdin();
  // Waits up to 200 times 20 ms, about 4 s, until both the load and the question have arrived.
  for (int i = 0; i < 200 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  // The server having the question does not mean the delta is printed yet. Without this pause the
  // signal could come before "partial" is out.
  std::this_thread::sleep_for(200ms);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 0);
  // The delta had no line break; the program ends the partial line itself.
  EXPECT_EQ(child.readAll(), "partial\n");
  const auto reqs = server.requests();
  // Load, question, stop: the third request has to carry the id given on the command line.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/api/chat/stop-chat-session/s-9");
}

TEST_F(AskChatSession, AnInterruptWhileTheSessionLoadsEndsQuietlyWithoutAQuestion) {
  auto slow = sessionRoute("s-9", "[]");
  slow.delayBeforeHeadersMs = -1;
  server.setRoutes({slow});
  auto o = options({"ask", "--chat-session", "s-9", "q"});
  telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
  child.closeStdin();
  // The signal must come after the GET has been sent but before it is answered, so this waits for
  // the request to show up and adds no pause.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.readAll(), "");
  ASSERT_EQ(server.requests().size(), 1u);  // no question, no stop
}

// The demo server keeps the conversation: a follow-up is answered in the light of the question
// before it, and the session then holds both turns.
TEST(AskChatSessionDemo, TheDemoAnswersAFollowUpInItsConversation) {
  // Set in the test's own process, because the demo server runs inside it.
  telvor::testing::ScopedEnv pace{{"FAKE_SERVER_PACE_MS", "0"}};
  fake::FakeServer demo(/*demo=*/true);
  ASSERT_GT(demo.start(), 0);
  telvor::testing::TempDir home;
  // Both runs share the home directory and the demo server; the conversation itself is kept by the
  // server, so the second run needs only the session's id.
  auto options = [&](std::vector<std::string> args) {
    telvor::testing::RunOptions o;
    o.args = std::move(args);
    o.env = {{"XDG_CONFIG_HOME", home.path()},
             {"HOME", home.path()},
             {"TELVOR_PAT", "pat-demo"},
             {"TELVOR_SERVER_URL", demo.url()}};
    return o;
  };
  auto first = telvor::testing::runCli(options({"ask", "--json", "How many PTO days do I get?"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string session;
  // Walks the output line by line, one JSON event each, and picks the new session's id from
  // session_created.
  for (std::size_t start = 0; start < first.out.size();) {
    const auto end = first.out.find('\n', start);
    auto line = nlohmann::json::parse(first.out.substr(start, end - start));
    if (line["type"] == "session_created") session = line["event"]["chat_session_id"];
    start = end + 1;
  }
  ASSERT_FALSE(session.empty()) << first.out;

  auto second =
      telvor::testing::runCli(options({"ask", "--chat-session", session, "And for part-timers?"}));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // The second run never sends the first question's text itself, so quoting it shows that the
  // server remembered the conversation.
  EXPECT_TRUE(second.out.starts_with(
      "Following up on your earlier question, \"How many PTO days do I get?\":"))
      << second.out;
  EXPECT_NE(second.out.find("PTO"), std::string::npos) << second.out;

  const auto reqs = demo.requests();
  const auto sent = nlohmann::json::parse(reqs.back().body);
  // The server logs the requests of both runs in one list, so the load is searched for instead of
  // being taken by position.
  const auto fetched = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) {
    return r.path.starts_with("/api/chat/get-chat-session/");
  });
  ASSERT_NE(fetched, reqs.end());
  EXPECT_EQ(sent["chat_session_id"], session);
  // A session without messages would give -1, so any value from 0 up means the parent came from
  // the loaded messages.
  EXPECT_GE(sent["parent_message_id"].get<int64_t>(), 0);
  demo.stop();
}

}  // namespace
}  // namespace telvor
