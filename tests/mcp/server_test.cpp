// The line protocol of the MCP server: framing, JSON-RPC errors, batches, the lifecycle, and how
// tool calls are scheduled, cancelled and ended, with tools whose calls the test controls.

#include "mcp/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "mcp/jsonrpc.h"
#include "mcp/session.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using telvor::testing::McpSession;
using telvor::testing::request;
using telvor::testing::toolCall;

// Tools whose calls wait until the test releases them (or they are cancelled), counting how
// many run at once.
class ControlledTools : public mcp::ToolHandler {
 public:
  const mcp::Json& list() const override { return list_; }
  // Empty means the call is accepted; a string is the reason for refusing it. Refusals reach the
  // client as -32602, as the case with the name "nope" shows.
  std::optional<std::string> check(std::string_view name, const mcp::Json&) const override {
    if (name == "wait" || name == "quick" || name == "big") return std::nullopt;
    return "unknown tool \"" + std::string(name) + "\"";
  }
  // "quick" and "big" return at once, while "wait" blocks until release() or cancellation. An
  // empty result stands for a cancelled call, for which the tests expect no response.
  std::optional<mcp::Json> call(std::string_view name, const mcp::Json& arguments,
                                mcp::CallScope& scope) override {
    if (name == "quick") return mcp::Json{{"content", mcp::Json::array()}};
    if (name == "big") {
      // Larger than the default 64 KiB capacity of a Linux pipe, so one answer cannot pass in a
      // single step.
      return mcp::Json{
          {"content", mcp::Json::array({{{"type", "text"}, {"text", std::string(200000, 'x')}}})}};
    }
    // Registered before the lock is taken and released after it is let go: a callback that
    // runs meanwhile takes the lock itself.
    auto wake = [this] {
      // Taking the lock keeps the notification from falling between a waiter's check of its
      // condition and its sleep, where it would be lost.
      std::lock_guard l(mutex_);
      changed_.notify_all();
    };
    auto registration = scope.context().onCancel(wake);
    auto cleanup = scope.cleanupContext().onCancel(wake);
    std::unique_lock lock(mutex_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    // `n` lets a test tell which calls began; a call without it is recorded as -1.
    started_.push_back(arguments.value("n", -1));
    changed_.notify_all();
    scope.progress("waiting");
    // Checked before sleeping, so a call that starts after release() or after its cancellation
    // passes straight through.
    changed_.wait(lock, [&] { return released_ || scope.context().done(); });
    --running_;
    // The lock is still held, so a waiter woken here checks its condition only after cancelled_
    // has been raised as well.
    changed_.notify_all();
    if (scope.context().done()) {
      ++cancelled_;
      if (holdCleanup_) {
        // A stop request to a server that does not answer: it lasts until its budget ends.
        changed_.wait(lock, [&] { return scope.cleanupContext().cancelled(); });
        // Overwritten by each held call, so with several it ends up as the time the last cleanup
        // ended.
        cleanupEnded_ = std::chrono::steady_clock::now();
      }
      lock.unlock();
      return std::nullopt;
    }
    lock.unlock();
    return mcp::Json{{"content", mcp::Json::array({{{"type", "text"}, {"text", "done"}}})}};
  }

  // Waits for exactly n, since running_ falls as well as rises; false after five seconds.
  bool waitRunning(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return running_ == n; });
  }
  bool waitCancelled(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return cancelled_ == n; });
  }
  // Stays in force: calls still queued at this moment run through without waiting once they start.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int maxRunning() {
    std::lock_guard lock(mutex_);
    return maxRunning_;
  }
  std::vector<int> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Must be set before a call is cancelled to affect it. The flag is atomic because it is written
  // without the lock.
  void holdCleanup() { holdCleanup_ = true; }
  std::chrono::steady_clock::time_point cleanupEnded() {
    std::lock_guard lock(mutex_);
    return cleanupEnded_;
  }

 private:
  mcp::Json list_ = mcp::Json{{"tools", mcp::Json::array()}};
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0, maxRunning_ = 0, cancelled_ = 0;
  bool released_ = false;
  std::atomic<bool> holdCleanup_{false};
  std::vector<int> started_;
  std::chrono::steady_clock::time_point cleanupEnded_{};
};

class McpServer : public ::testing::Test {
 protected:
  // Usable only with versions the server accepts, as it expects the same one back. It may be
  // called again in a session to switch versions.
  void initialize(const std::string& version) {
    session.send(request(1, "initialize", {{"protocolVersion", version}}));
    auto answer = session.read();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["result"]["protocolVersion"], version);
  }
  // The next message, which must be an error with this code and id.
  void expectError(int code, const json& id) {
    auto answer = session.read();
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ((*answer)["jsonrpc"], "2.0");
    EXPECT_EQ((*answer)["id"], id) << answer->dump();
    EXPECT_EQ((*answer)["error"]["code"], code) << answer->dump();
    EXPECT_TRUE((*answer)["error"]["message"].is_string());
  }
  // Takes the very next message, so it also proves silence: an unwanted answer to an earlier line
  // would arrive first and fail the comparison.
  void expectPong(int id) {
    auto answer = session.read();
    ASSERT_TRUE(answer) << "no answer to ping " << id;
    EXPECT_EQ(*answer, (json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}));
  }

  // Declared before the session, so it is destroyed after it; the session's destructor joins the
  // serving thread, which may still be using these tools.
  ControlledTools tools;
  McpSession session{tools};
};

TEST_F(McpServer, InitializeNegotiatesTheProtocolVersion) {
  // A known version is echoed. An unknown one, a number or none at all is answered with
  // "2025-06-18".
  struct Case {
    json asked;
    std::string answered;
  } cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-06-18"}, {"1999-01-01", "2025-06-18"}, {42, "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  int id = 0;
  for (const auto& c : cases) {
    json params = {{"capabilities", json::object()}};
    // Null stands for leaving the member out, not for sending a null.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    session.send(request(++id, "initialize", params));
    auto answer = session.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], id);
    const auto& result = (*answer)["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(result["serverInfo"], (json{{"name", "telvor-cli"}, {"version", "9.9.9"}}));
    EXPECT_EQ(result["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(result["instructions"], "test instructions");
  }
}

TEST_F(McpServer, RequestsBeforeInitializeAreServed) {
  session.send(request(7, "ping"));
  expectPong(7);
  session.send(request(8, "tools/list"));
  auto list = session.read();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"], (json{{"tools", json::array()}}));
  session.send(toolCall(9, "quick", json::object()));
  auto call = session.read();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["id"], 9);
  EXPECT_TRUE((*call)["result"].contains("content"));
}

TEST_F(McpServer, MalformedLinesGetAParseErrorAndServingGoesOn) {
  // The fourth line is a whole request followed by a stray character: the line must be one JSON
  // text, so its id 1 is not used and the error carries null. The last is not valid UTF-8.
  for (const std::string line :
       {"{", "not json", "[1,", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x",
        "\xff\xfe"}) {
    session.send(line);
    expectError(-32700, nullptr);
  }
  session.writeRaw("\n   \r\n");  // blank lines carry no message
  session.send(request(2, "ping"));
  expectPong(2);
}

TEST_F(McpServer, ALineOverFourMebibytesIsRefusedAndOneOfExactlyFourIsServed) {
  // 4194304 bytes, counted without the newline, which send adds after the size has been checked.
  const std::size_t limit = std::size_t{4} << 20;
  std::string exact = request(3, "ping").dump();
  // Position 1 is just after the opening brace, where JSON allows white space, so the padded line
  // is still the same request.
  exact.insert(1, limit - exact.size(), ' ');  // white space inside the object
  ASSERT_EQ(exact.size(), limit);
  session.send(exact);
  expectPong(3);
  std::string over = request(4, "ping").dump();
  // One byte over the limit, 4194305, and otherwise a valid request; the error carries null and
  // not id 4.
  over.insert(1, limit + 1 - over.size(), ' ');
  session.send(over);
  expectError(-32700, nullptr);
  // Far longer than the limit: one error, and the rest of the line is skipped.
  session.writeRaw(std::string(3 * limit, 'x') + "\n");
  expectError(-32700, nullptr);
  session.send(request(5, "ping"));
  expectPong(5);
}

TEST_F(McpServer, InvalidRequestsAndUnknownMethods) {
  // JSON-RPC codes: -32600 is an invalid request, -32601 an unknown method and -32602 invalid
  // parameters. A usable id, string or number, comes back even in an error; an object as id is
  // answered with null.
  struct Case {
    std::string line;
    int code;
    json id;
  } cases[] = {
      {R"({"id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", -32600, "a"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":7})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":3})", -32600, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":"x"})", -32600, 4},
      {R"(42)", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", -32601, 5},
      {R"({"jsonrpc":"2.0","id":"six","method":"no/such/method"})", -32601, "six"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", -32602, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", -32602, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"quick","arguments":[1]}})",
       -32602, 9},
  };
  for (const auto& c : cases) {
    session.send(c.line);
    expectError(c.code, c.id);
  }
  // Notifications are never answered, known or not; nor are a client's responses.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})");
  session.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
  // Were any of the three lines above answered, that answer would be read here in place of the
  // ping's.
  session.send(request(10, "ping"));
  expectPong(10);
}

TEST_F(McpServer, BatchesAreAnsweredAsOneArrayUnderTheOneVersionThatHasThem) {
  // Five elements that earn four answers: the notification gets none, and 17, which is no request,
  // gets an error with a null id.
  const std::string batch =
      json::array({request(2, "ping"),
                   {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                   request(3, "no/such"),
                   toolCall(4, "quick", json::object()),
                   17})
          .dump();
  // Before any version is agreed, and under the versions without batches: refused whole.
  session.send(batch);
  // One error object for the whole batch, not an array with one error for each element.
  expectError(-32600, nullptr);
  for (std::string version : {"2025-06-18", "2024-11-05"}) {
    initialize(version);
    session.send(batch);
    expectError(-32600, nullptr);
  }
  initialize("2025-03-26");
  session.send(batch);
  auto answer = session.read();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_array()) << answer->dump();
  // Keyed by id so that the order within the array does not matter. dump() turns the number 2 into
  // "2" and a null id into "null".
  std::map<std::string, json> byID;
  for (const auto& r : *answer) byID[r["id"].dump()] = r;
  ASSERT_EQ(byID.size(), 4u) << answer->dump();
  EXPECT_EQ(byID["2"]["result"], json::object());
  EXPECT_EQ(byID["3"]["error"]["code"], -32601);
  EXPECT_TRUE(byID["4"]["result"].contains("content"));
  EXPECT_EQ(byID["null"]["error"]["code"], -32600);

  // An empty batch is answered with a single error object even under the version that has batches.
  session.send("[]");
  expectError(-32600, nullptr);
  // A batch of notifications alone is not answered.
  session.send(json::array({{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}).dump());
  session.send(request(5, "ping"));
  expectPong(5);
}

TEST_F(McpServer, PingIsAnsweredWhileSlowCallsRun) {
  // Eight calls fill the slots and the ninth waits in the queue; the ping must not line up behind
  // it.
  for (int i = 0; i < 9; ++i) session.send(toolCall(100 + i, "wait", {{"n", i}}));
  ASSERT_TRUE(tools.waitRunning(8));
  const auto begin = std::chrono::steady_clock::now();
  session.send(request(2, "ping"));
  // Progress notifications of the calls come first; the ping's answer follows them at once.
  for (;;) {
    auto message = session.read(2s);
    ASSERT_TRUE(message) << "no answer to the ping";
    if (message->contains("method")) continue;
    EXPECT_EQ((*message)["id"], 2);
    break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  tools.release();
}

TEST_F(McpServer, AtMostEightCallsRunAtOnceAndTheOthersWaitTheirTurn) {
  // The token "p" asks for progress notifications, which the loop below counts.
  for (int i = 0; i < 12; ++i) session.send(toolCall(100 + i, "wait", {{"n", i}}, "p"));
  ASSERT_TRUE(tools.waitRunning(8));
  std::this_thread::sleep_for(100ms);  // room for a ninth to start, were it allowed to
  EXPECT_EQ(tools.maxRunning(), 8);
  auto started = tools.started();
  // The first eight start on threads of their own pace, so only the set is fixed: the calls sent
  // first, 0 to 7, and none of the last four.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  tools.release();
  std::set<int> answered;
  int progress = 0;
  // Ends at the twelfth answer, so the progress count below holds only if each call's notification
  // came before the final answer was read.
  while (answered.size() < 12) {
    auto message = session.read(5s);
    ASSERT_TRUE(message) << answered.size() << " answered";
    if (message->value("method", "") == "notifications/progress") {
      EXPECT_EQ((*message)["params"]["progressToken"], "p");
      EXPECT_EQ((*message)["params"]["progress"], 1);
      EXPECT_EQ((*message)["params"]["message"], "waiting");
      ++progress;
      continue;
    }
    EXPECT_EQ((*message)["result"]["content"][0]["text"], "done");
    answered.insert((*message)["id"].get<int>());
  }
  EXPECT_EQ(progress, 12);
  // Checked again because the last four calls started after the release.
  EXPECT_EQ(tools.maxRunning(), 8);
}

TEST_F(McpServer, ACancelledCallGetsNoResponseWhetherItRanOrWaited) {
  // Ids 100 to 107 run, and 108, with n = 8, is left in the queue.
  for (int i = 0; i < 9; ++i) session.send(toolCall(100 + i, "wait", {{"n", i}}));
  ASSERT_TRUE(tools.waitRunning(8));
  auto cancel = [&](int id) {
    session.send(json{{"jsonrpc", "2.0"},
                      {"method", "notifications/cancelled"},
                      {"params", {{"requestId", id}, {"reason", "test"}}}});
  };
  // The waiting call goes first: cancelling 103 frees a slot, which 108 could otherwise take
  // before its own cancellation arrived.
  cancel(108);  // still waiting: it never starts
  cancel(103);  // running: its context ends
  // Needed before release(), or 103 could finish as an ordinary call before its cancellation
  // reached it.
  ASSERT_TRUE(tools.waitCancelled(1));
  cancel(555);  // unknown: ignored
  tools.release();
  std::set<int> answered;
  // Reads until a second passes in silence, since a missing response can only be shown by waiting
  // for it.
  while (auto message = session.read(1s)) {
    if (!message->contains("id")) continue;
    answered.insert((*message)["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{100, 101, 102, 104, 105, 106, 107}));
  const auto started = tools.started();
  EXPECT_EQ(std::count(started.begin(), started.end(), 8), 0);
}

TEST_F(McpServer, ARequestIdInUseIsRefused) {
  session.send(toolCall(5, "wait", json::object()));
  ASSERT_TRUE(tools.waitRunning(1));
  // The id is taken as long as the first call waits. The refusal carries the same id 5, and the
  // first call must still get its own answer afterwards.
  session.send(toolCall(5, "quick", json::object()));
  expectError(-32600, 5);
  tools.release();
  auto done = session.read();
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["id"], 5);
}

TEST_F(McpServer, LargeAnswersOfConcurrentCallsStayWholeLines) {
  // Twice as many calls as may run at once, so several finish together and compete for the output.
  for (int i = 0; i < 16; ++i) session.send(toolCall(i, "big", json::object()));
  std::set<int> answered;
  for (int i = 0; i < 16; ++i) {
    auto line = session.readLine();
    ASSERT_TRUE(line);
    auto message = json::parse(*line);  // throws on a line broken into another
    EXPECT_EQ(message["result"]["content"][0]["text"].get<std::string>().size(), 200000u);
    answered.insert(message["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 16u);
}

TEST_F(McpServer, TheEndOfInputCancelsRunningCallsAndBoundsTheirCleanup) {
  // Set before the calls are sent, so that all three hold their cleanup until its budget runs out.
  tools.holdCleanup();
  for (int i = 0; i < 3; ++i) session.send(toolCall(100 + i, "wait", json::object()));
  ASSERT_TRUE(tools.waitRunning(3));
  const auto begin = std::chrono::steady_clock::now();
  session.closeInput();
  ASSERT_TRUE(session.waitEnded(2s));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(tools.waitCancelled(3));
  // The cleanup had its second, and not much more.
  EXPECT_GE(tools.cleanupEnded() - begin, 900ms);
  // The three cleanups must share one second: one after another they would take about three.
  EXPECT_LT(took, 1800ms);
  EXPECT_FALSE(session.readLine(100ms));  // no response for the cancelled calls
}

TEST_F(McpServer, CancellingServeEndsItLikeTheEndOfInput) {
  session.send(toolCall(1, "wait", json::object()));
  ASSERT_TRUE(tools.waitRunning(1));
  // The input stays open here, so only the cancelled context can end serve.
  session.cancelServe();
  ASSERT_TRUE(session.waitEnded(2s));
  EXPECT_TRUE(tools.waitCancelled(1));
}

}  // namespace
}  // namespace telvor
