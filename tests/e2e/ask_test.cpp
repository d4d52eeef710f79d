// The ask command as scripts and agents call it: output, exit codes, truncation, signals.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::deltaLine;
using telvor::testing::packet;
using telvor::testing::sessionLine;
using telvor::testing::stopLine;

// Adds two helpers to the shared CLI fixture: one lists what a command left in the temporary
// directory, the other sets up an answer that is interrupted half way.
class Ask : public telvor::testing::CliTest {
 protected:
  // Looks at the top level of the directory only, and in no fixed order, so callers check the
  // count before they use an entry.
  std::vector<std::string> tempFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) names.push_back(e.path().string());
    return names;
  }

  // Serves an answer that names its session and sends `text`, then stalls, and a stop request
  // that `stop` answers; starts `ask q` and interrupts it once the text has had time to arrive.
  std::unique_ptr<telvor::testing::Child> askAndInterrupt(const std::string& session,
                                                          const std::string& text,
                                                          const telvor::testing::Route& stop) {
    telvor::testing::Route stream;
    stream.method = "POST";
    stream.path = "/api/chat/send-chat-message";
    stream.chunks = {{sessionLine(session) + deltaLine(text), 0}};
    // Without a stop line or an end of stream the command cannot finish by itself, so its exit
    // must come from the signal.
    stream.end = telvor::testing::Route::End::Stall;
    server.setRoutes({stream, stop});
    auto o = options({"ask", "q"});
    auto child = std::make_unique<telvor::testing::Child>(TELVOR_CLI_BINARY, o.args, o.env);
    // Piped input is added to the question, so stdin has to reach its end before the question is
    // complete.
    child->closeStdin();
    // Waits at most 200 × 20 ms = 4 s for the chat request. The pause after it matters because the
    // request is recorded before the client has read the session line, and the stop request needs
    // the id from that line.
    for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    child->signal(SIGINT);
    return child;
  }
};

TEST_F(Ask, StreamsTheAnswerIntoAPipeAndSendsTheQuestion) {
  answerWith(sessionLine("s-1") + packet(R"({"type":"reasoning_start"})") + deltaLine("Hello ") +
             deltaLine("world") + stopLine());
  auto o = options({"ask", "What is up?"});
  o.env["TELVOR_PERSONA_ID"] = "5";
  auto r = telvor::testing::runCli(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  EXPECT_EQ(r.err, "");  // no progress lines outside a terminal
  ASSERT_EQ(server.requests().size(), 1u);
  // The body is compared as text, so field order and spacing count as well as values. The persona
  // id arrives as a number although the environment holds a string.
  EXPECT_EQ(server.requests()[0].body,
            R"({"message":"What is up?","chat_session_info":{"persona_id":5},"parent_message_id":-1,)"
            R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(Ask, QuestionSources) {
  answerWith(stopLine());
  // Piped text is trimmed and follows the question after a blank line: "Why?" with "log line\n"
  // gives "Why?\n\nlog line". An explicit empty argument is still sent as an empty message, while
  // blank piped input alone is refused with 2. After "--" a leading dash is part of the question.
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string message;  // what the server receives; empty when the command must refuse
    int exitCode;
  } cases[] = {
      {{"ask"}, "  piped question \n", "piped question", 0},
      {{"ask", "Why?"}, "log line\n", "Why?\n\nlog line", 0},
      {{"ask", "--prompt", "Root cause?"}, "trace", "Root cause?\n\ntrace", 0},
      {{"ask", "--agent-id", "0", ""}, "", "", 0},
      {{"ask"}, " \n\t ", "", 2},
      {{"ask", "q", "--prompt", "p"}, "", "", 2},
      {{"ask", "one", "two"}, "", "", 1},
      {{"ask", "--", "-v flag?"}, "", "-v flag?", 0},
      {{"ask", "--agent-id", "1", "--agent-id", "2", "last"}, "", "last", 0},
      {{"ask", "--json", "--quiet", "q"}, "", "", 2},
  };
  for (const auto& c : cases) {
    // Requests pile up across runs, so without this the count of one below would fail from the
    // second accepted case on.
    server.clearRequests();
    auto o = options(c.args);
    o.stdinData = c.stdinData;
    auto r = telvor::testing::runCli(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
    if (c.exitCode != 0) {
      // A refusal has to come before any network traffic, not after a failed request.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
      continue;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    auto body = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(body["message"], c.message);
  }
}

TEST_F(Ask, ErrorsEndWithTheExitCodeOfTheirStatus) {
  // Scripts branch on these codes. Both 401 and 403 give 4, and 400 and 422 share 2, while 409 has
  // no code of its own and gives the general 1.
  struct Case {
    int status;
    std::string body;
    int exitCode;
  } cases[] = {
      {401, "bad token", 4}, {403, "", 4}, {404, "gone", 9}, {429, "slow down", 6}, {504, "", 7},
      {500, "boom", 8},      {422, "bad", 2}, {400, "bad", 2}, {409, "conflict", 1},
  };
  for (const auto& c : cases) {
    answerWith(c.body, c.status);
    auto r = cli({"ask", "q"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.status;
    // The body follows the colon unchanged, so an empty one leaves "Error: HTTP 403: " with its
    // trailing space.
    EXPECT_EQ(r.err, "Error: HTTP " + std::to_string(c.status) + ": " + c.body + "\n");
  }
}

TEST_F(Ask, StreamFailuresWithoutStatusExitOne) {
  // There is no stop line here: a stream that closes without one is a failure even though text
  // arrived. That text is still printed and ended with a newline.
  answerWith(deltaLine("partial"));
  auto r = cli({"ask", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "Error: stream ended unexpectedly\n");

  // The error decides the outcome although a regular stop line follows it.
  answerWith(deltaLine("half") + R"({"error":"model overloaded","is_retryable":true})" "\n" + stopLine());
  r = cli({"ask", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "half\n");
  EXPECT_EQ(r.err, "Error: model overloaded\n");

  auto o = options({"ask", "q"});
  o.env["TELVOR_SERVER_URL"] = "http://127.0.0.1:1";
  r = telvor::testing::runCli(o);
  EXPECT_EQ(r.exitCode, 1);
  // Only the prefix is checked, since the rest describes the connection failure itself.
  EXPECT_TRUE(r.err.starts_with("Error: connection error: ")) << r.err;

  // The false runs the command without a configuration, which has its own exit code, 3.
  r = cli({"ask", "q"}, false);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err,
            "Error: Telvor CLI is not configured\n  Set TELVOR_PAT (and optionally TELVOR_SERVER_URL), or run: "
            "telvor-cli chat to complete first-time setup\n");
}

TEST_F(Ask, JsonModePrintsEveryEventAndReadsToTheEnd) {
  // The error comes before the stop line, so the output shows that JSON mode prints the remaining
  // events after a failure and still exits with 1.
  answerWith(sessionLine("s-9") + deltaLine("a") + R"({"error":"late failure","is_retryable":false})" "\n" +
             stopLine());
  auto r = cli({"ask", "--json", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            R"({"type":"session_created","event":{"chat_session_id":"s-9"}})" "\n"
            R"({"type":"message_delta","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"content":"a"}})" "\n"
            R"({"type":"error","event":{"error":"late failure","is_retryable":false}})" "\n"
            R"({"type":"stop","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"stop_reason":"finished"}})" "\n");
  EXPECT_EQ(r.err, "Error: late failure\n");
}

TEST_F(Ask, TruncatesInAPipeAndKeepsTheWholeAnswer) {
  answerWith(deltaLine("0123456789") + deltaLine("abcdef") + stopLine());
  // The two deltas make 10 + 6 = 16 bytes. A limit of 12 cuts inside the second one, after "ab",
  // while the file receives all 16.
  auto r = cli({"ask", "--max-output", "12", "q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto files = tempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(files[0]).filename().string().starts_with("telvor-ask-"));
  EXPECT_EQ(telvor::testing::readFileOrEmpty(files[0]), "0123456789abcdef");
  EXPECT_EQ(r.out, "0123456789ab\n\n--- response truncated (16 bytes total) ---\nFull response: " + files[0] +
                       "\nExplore:\n  cat " + files[0] + " | grep \"<pattern>\"\n  cat " + files[0] + " | tail -50\n");

  // With --quiet the limit of 4 has no effect: the whole answer is printed and the one file found
  // is still that of the first run.
  r = cli({"ask", "--quiet", "--max-output", "4", "q"});
  EXPECT_EQ(r.out, "0123456789abcdef\n");
  EXPECT_EQ(tempFiles().size(), 1u);
}

TEST_F(Ask, AReaderGoneBeforeAnyOutputLeavesNoFile) {
  answerWith(deltaLine(std::string(20000, 'a')) + stopLine());  // under the 50000-byte limit
  server.addRoute(telvor::testing::jsonRoute("POST", "/api/search", 200, R"({"results":[]})"));
  for (const char* command : {"ask", "search"}) {
    auto o = options({command, "q"});
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    child.closeStdout();
    EXPECT_EQ(child.wait(10s), 0) << command;
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default; the
    // command has to end by a normal exit instead.
    EXPECT_EQ(child.exitSignal(), 0) << command;
    EXPECT_TRUE(tempFiles().empty()) << command;  // the untruncated answer keeps no file
  }
}

// A reader that leaves while the answer still streams (`| head`) ends it as an interrupt would:
// the server is told to stop, the command ends at once with success, and a temp file whose name
// could reach nobody is not left behind.
TEST_F(Ask, AReaderThatGoesAwayMidAnswerStopsIt) {
  telvor::testing::Route stream;
  stream.method = "POST";
  stream.path = "/api/chat/send-chat-message";
  stream.chunks = {{sessionLine("sess-gone"), 0}};
  // 100 pieces at 200 ms each make the 20 s answer that the time check below relies on.
  for (int i = 0; i < 100; ++i) stream.chunks.push_back({deltaLine("0123456789"), 200});
  stream.chunks.push_back({stopLine(), 0});
  // The first ten-byte delta already passes the limit of 5, so this round covers an answer that is
  // being truncated when the reader is gone.
  for (const char* limit : {"0", "5"}) {
    server.clearRequests();
    server.setRoutes(
        {stream, telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}")});
    auto o = options({"ask", "--max-output", limit, "q"});
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    child.closeStdout();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(15s), 0) << limit;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << limit;  // the answer takes 20 s
    const auto reqs = server.requests();
    // One chat request and one stop request. The stop path must end in the id that the stream's
    // first chunk announced.
    ASSERT_EQ(reqs.size(), 2u) << limit;
    EXPECT_EQ(reqs[1].path, "/api/chat/stop-chat-session/sess-gone") << limit;
    EXPECT_TRUE(tempFiles().empty()) << limit;
  }
}

TEST_F(Ask, InterruptStopsTheServerSessionAndSucceeds) {
  auto child = askAndInterrupt(
      "sess-int", "thinking about it",
      telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}"));
  // An interrupt counts as success, so the exit code is 0 and not the 130 that shells report for
  // SIGINT.
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->readAll(), "thinking about it\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/chat/stop-chat-session/sess-int");
}

// The stop request may wait out the client's 30 s limit on a slow server; a second interrupt
// ends the wait.
TEST_F(Ask, ASecondInterruptEndsTheWaitForTheStop) {
  auto stop = telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}");
  // Holds back the reply to the stop request, so the first interrupt leaves the command waiting
  // for it.
  stop.delayBeforeHeadersMs = -1;
  auto child = askAndInterrupt("sess-slow", "partial", stop);
  // The second signal must not be sent before the stop request is out, or it would not test the
  // wait.
  for (int i = 0; i < 200 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.requests().size(), 2u);  // the stop request is waiting
  const auto begin = std::chrono::steady_clock::now();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  // The time runs from the second signal, and 5 s is far below the client's 30 s limit, so a pass
  // means that the signal ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(child->readAll(), "partial\n");
}

}  // namespace
}  // namespace telvor
