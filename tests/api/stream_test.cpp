/*
 * Sends chat messages to a loopback server that answers in timed chunks of newline-delimited JSON,
 * and checks the events that come out. Answers are taken in two ways: pulled from the EventQueue
 * that SendMessageStream returns, or pushed to a StreamConsumer through SendMessageStreamTo. In
 * both, lines become events in order, a failure shows up as a final error event, and a
 * cancellation ends the answer without one. Pushed events arrive on another thread, so Recorder
 * collects them under a mutex while the test waits on its condition variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "api/client.h"
#include "models/json.h"
#include "support/env.h"
#include "support/fake.h"

namespace telvor::api {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Chunk;
using telvor::testing::jsonRoute;
using telvor::testing::Route;

// One packet without a line ending, so each test can choose the ending and where to cut it.
const char* kDelta =
    R"({"placement":{"turn_index":0,"tab_index":0},"obj":{"type":"message_delta","content":"hi"}})";
const char* kStop = R"({"placement":{"turn_index":0,"tab_index":0},"obj":{"type":"stop"}})";

class StreamTest : public telvor::testing::ServerTest {
 protected:
  Client client() { return Client(server.url() + "/api", "pat-s"); }

  // Blocks until the queue is closed, which recv() reports with an empty value, so it returns only
  // when the answer is over.
  std::vector<models::StreamEvent> drain(const std::shared_ptr<EventQueue>& queue) {
    std::vector<models::StreamEvent> events;
    while (auto e = queue->recv()) events.push_back(std::move(*e));
    return events;
  }

  // Each chunk pairs its text with a delay in milliseconds, and end says what becomes of the
  // connection after the last chunk.
  Route streamRoute(int status, std::vector<Chunk> chunks, Route::End end = Route::End::Normal) {
    Route r = jsonRoute("POST", "/api/chat/send-chat-message", status, "");
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.chunks = std::move(chunks);
    r.end = end;
    return r;
  }

  // Fixes the persona at 7 and gives no parent message and no files, so tests vary just the
  // client, the context and the session.
  std::shared_ptr<EventQueue> send(const Client& c, const base::Context& ctx,
                                   std::optional<std::string> session = std::nullopt) {
    return c.SendMessageStream(ctx, "what is up?", session, 7, std::nullopt, {});
  }

  telvor::testing::ScopedEnv env_{{"TELVOR_API_PREFIX", std::nullopt}};
};

// Gives null for other kinds of event. The pointer refers into the event passed in, so that event
// must outlive its use.
const models::ErrorEvent* errorOf(const models::StreamEvent& e) {
  return std::get_if<models::ErrorEvent>(&e);
}

TEST_F(StreamTest, RequestBodyAndHeadersAreExact) {
  server.addRoute(streamRoute(200, {{std::string(kStop) + "\n", 0}}));
  auto c = client();
  // Drained before the second message is sent, so the two recorded requests have a fixed order.
  drain(send(c, base::Context::background()));
  drain(c.SendMessageStream(base::Context::background(), "again", std::string("sess-1"), 7, 42,
                            {models::FileDescriptorPayload{"f1", "plain_text", "a.txt"}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Compared as text, so key order counts as well. Without a session the body carries
  // chat_session_info with the persona, and the missing parent is written as null rather than left
  // out.
  EXPECT_EQ(
      reqs[0].body,
      R"({"message":"what is up?","chat_session_info":{"persona_id":7},"parent_message_id":null,)"
      R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");
  // With a session id, chat_session_id takes the place of chat_session_info, and the persona 7
  // passed in is not sent.
  EXPECT_EQ(reqs[1].body,
            R"({"message":"again","chat_session_id":"sess-1","parent_message_id":42,)"
            R"("file_descriptors":[{"id":"f1","type":"plain_text","name":"a.txt"}],"origin":"api",)"
            R"("include_citations":true,"stream":true})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer pat-s");
  EXPECT_EQ(reqs[0].header("x-telvor-authorization"), "Bearer pat-s");
  EXPECT_FALSE(reqs[0].hasHeader("accept"));
}

TEST_F(StreamTest, LinesBecomeEventsInOrderAcrossChunkBoundaries) {
  // Mixes a CR LF ending, an empty line, a line of blanks and a last line without an ending. The
  // two blank lines give no event, so three are expected.
  std::string body =
      std::string(kDelta) + "\r\n\n   \n" + kDelta + "\n" + kStop;  // no final newline
  std::vector<Chunk> chunks;
  // Pieces of 7 bytes cut through the JSON at arbitrary places; substr shortens the last piece by
  // itself.
  for (std::size_t i = 0; i < body.size(); i += 7) chunks.push_back({body.substr(i, 7), 0});
  server.addRoute(streamRoute(200, chunks));
  auto c = client();
  auto events = drain(send(c, base::Context::background()));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(models::EventType(events[0]), "message_delta");
  EXPECT_EQ(models::EventType(events[1]), "message_delta");
  EXPECT_EQ(models::EventType(events[2]), "stop");
}

TEST_F(StreamTest, ALongestLineIsAcceptedHoweverItsEndingIsSplit) {
  // A line of exactly 1 MiB, the longest accepted. It is all blanks, so it yields no event, and
  // only the packets around it are counted.
  const std::string longest(1024 * 1024, ' ');
  // The bar marks where the ending is cut between two chunks: "\r|\n" sends the CR with the long
  // line and the LF 100 ms later. Without a bar the whole ending goes with the first chunk.
  for (const char* split : {"\r\n", "\r|\n", "|\r\n"}) {
    std::string first = std::string(kDelta) + "\n" + longest;
    std::string second = kStop;
    const std::string_view ending(split);
    const auto bar = ending.find('|');
    const std::string before(ending.substr(0, bar == std::string_view::npos ? ending.size() : bar));
    const std::string after(bar == std::string_view::npos ? "" : ending.substr(bar + 1));
    // The pause makes the rest arrive separately, so a CR at the limit has to be held as a
    // possible half of an ending and not counted as a byte too many.
    server.setRoutes({streamRoute(200, {{first + before, 0}, {after + second, 100}})});
    auto c = client();
    auto events = drain(send(c, base::Context::background()));
    ASSERT_EQ(events.size(), 2u) << split;
    EXPECT_EQ(models::EventType(events[0]), "message_delta");
    EXPECT_EQ(models::EventType(events[1]), "stop") << split;
  }
}

TEST_F(StreamTest, FailuresBecomeOneErrorEvent) {
  struct Case {
    Route route;
    std::string prefix;
    bool retryable;
    // Zero stands for a failure that has no HTTP status, such as a connection that breaks after a
    // good start.
    int64_t status;
  } cases[] = {
      {jsonRoute("POST", "/api/chat/send-chat-message", 401, "bad token"), "HTTP 401: bad token",
       false, 401},
      {jsonRoute("POST", "/api/chat/send-chat-message", 503, "later"), "HTTP 503: later", true,
       503},
      {streamRoute(200, {{std::string(kDelta) + "\n", 0}}, Route::End::Drop),
       "stream read error: ", true, 0},
      // The fragment a broken connection leaves is not a line to parse.
      {streamRoute(200, {{std::string(kDelta) + "\n{\"placement\":{\"turn_ind", 0}},
                   Route::End::Drop),
       "stream read error: ", true, 0},
      {streamRoute(200,
                   {{std::string(kDelta) + "\n" + std::string(1024 * 1024 + 1, 'x') + "\n", 0}}),
       "stream read error: ", true, 0},
  };
  for (auto& c : cases) {
    server.setRoutes({c.route});
    auto cl = client();
    auto events = drain(send(cl, base::Context::background()));
    ASSERT_FALSE(events.empty());
    // The error has to be the last event; packets received before the break are still delivered
    // ahead of it.
    const auto* err = errorOf(events.back());
    ASSERT_NE(err, nullptr) << models::EventType(events.back());
    EXPECT_TRUE(err->Error.starts_with(c.prefix)) << err->Error;
    EXPECT_EQ(err->IsRetryable, c.retryable) << err->Error;
    EXPECT_EQ(err->StatusCode, c.status);
    // Writing i + 1 < size() leaves out the last event, so this checks that no earlier one is an
    // error.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(errorOf(events[i]), nullptr);
  }
}

TEST_F(StreamTest, AWholeLastPacketBeforeABreakCountsWithoutItsLineFeed) {
  // The second packet is complete JSON that lacks only its line feed when the connection drops. It
  // must count as an event, unlike the cut-off fragment in the test above, and the read error
  // still follows it.
  server.setRoutes(
      {streamRoute(200, {{std::string(kDelta) + "\n", 0}, {kStop, 0}}, Route::End::Drop)});
  auto c = client();
  auto events = drain(send(c, base::Context::background()));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(models::EventType(events[0]), "message_delta");
  EXPECT_EQ(models::EventType(events[1]), "stop");
  ASSERT_NE(errorOf(events[2]), nullptr);
  EXPECT_TRUE(errorOf(events[2])->Error.starts_with("stream read error: "));
}

TEST_F(StreamTest, RefusedConnectionAndTimeoutBeforeHeaders) {
  Client refused("http://127.0.0.1:1/api", "k");
  auto events = drain(send(refused, base::Context::background()));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(errorOf(events[0]), nullptr);
  // A request that never got a connection has its own prefix, apart from the "stream read error: "
  // of one that broke later.
  EXPECT_TRUE(errorOf(events[0])->Error.starts_with("connection error: "))
      << errorOf(events[0])->Error;
  EXPECT_TRUE(errorOf(events[0])->IsRetryable);
  EXPECT_EQ(errorOf(events[0])->StatusCode, 0);

  auto silent = streamRoute(200, {});
  silent.delayBeforeHeadersMs = -1;
  server.setRoutes({silent});
  // The silent server outlasts even the longest of these limits, so the client has to end the wait
  // itself.
  Client impatient(server.url() + "/api", "k", Timeouts{1s, 1s, 200ms});
  events = drain(send(impatient, base::Context::background()));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(errorOf(events[0]), nullptr);
  EXPECT_TRUE(errorOf(events[0])->Error.starts_with("HTTP 408: request timed out: "))
      << errorOf(events[0])->Error;
  // The client supplies the 408, as the server sent no status line.
  EXPECT_EQ(errorOf(events[0])->StatusCode, 408);
}

TEST_F(StreamTest, CancellingASilentStreamClosesTheQueuePromptlyWithoutAnEvent) {
  server.addRoute(streamRoute(200, {{std::string(kDelta) + "\n", 0}}, Route::End::Stall));
  auto c = client();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto queue = send(c, ctx);
  // Waiting for the first event makes sure that the cancellation meets a stream already under way
  // and not one still connecting.
  auto first = queue->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(models::EventType(*first), "message_delta");
  const auto started = std::chrono::steady_clock::now();
  cancel();
  // The queue closes with nothing more in it: the caller asked for the end, so no error event is
  // reported.
  EXPECT_EQ(queue->recv(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(StreamTest, ASlowConsumerGetsEveryEventWhileTheQueueStaysBounded) {
  std::string body;
  const int count = 3000;
  // The body is served as a single chunk, so it can arrive far faster than the loop below takes
  // events.
  for (int i = 0; i < count; ++i) body += std::string(kDelta) + "\n";
  body += std::string(kStop) + "\n";
  server.addRoute(streamRoute(200, {{body, 0}}));
  auto c = client();
  auto queue = send(c, base::Context::background());
  int deltas = 0;
  bool stopped = false;
  std::size_t maxSize = 0;
  while (auto e = queue->recv()) {
    // Sampled after each event is taken, to catch the queue at its fullest while the consumer
    // lags.
    maxSize = std::max(maxSize, queue->size());
    if (models::EventType(*e) == "message_delta") ++deltas;
    if (models::EventType(*e) == "stop") stopped = true;
    // Sleeps at each multiple of 500 deltas, giving the sender time to fill the queue. Events
    // dropped instead of held back would leave the count short of 3000.
    if (deltas % 500 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(deltas, count);
  EXPECT_TRUE(stopped);
  EXPECT_LE(maxSize, kEventQueueCapacity);
}

// What a pushed answer brings, as its consumer saw it; pauses after its first batch when asked.
class Recorder : public StreamConsumer {
 public:
  explicit Recorder(bool pauseFirst = false) : pauseFirst_(pauseFirst) {}

  // Moves the events out of the batch, so they outlive the call. The batch counter is raised
  // before the return, which makes the comparison with 1 match the first batch.
  StreamFlow onEvents(std::span<models::StreamEvent> batch) override {
    std::lock_guard lock(mu_);
    ++batches;
    threads.push_back(std::this_thread::get_id());
    for (auto& e : batch) events.push_back(std::move(e));
    cv_.notify_all();
    return pauseFirst_ && batches == 1 ? StreamFlow::Pause : StreamFlow::Continue;
  }
  void onEnd() override {
    std::lock_guard lock(mu_);
    ++ends;
    cv_.notify_all();
  }
  // The condition runs with mu_ held, so it may read the fields directly but must not call
  // types(), which would lock the same mutex again. False means that the time ran out with the
  // condition still unmet.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, done);
  }
  // Takes the lock itself, so it can also be called while the answer is still running.
  std::vector<std::string> types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(models::EventType(e));
    return out;
  }

  // Guarded by mu_ (read them after an end).
  std::vector<models::StreamEvent> events;
  // One entry per batch, so a test can tell which thread made the calls.
  std::vector<std::thread::id> threads;
  int batches = 0;
  int ends = 0;

 private:
  const bool pauseFirst_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Returns the control needed to resume a paused answer. Tests that never pause discard it, and the
// answer still runs to its end.
std::shared_ptr<StreamControl> push(const Client& c, const base::Context& ctx,
                                    std::shared_ptr<Recorder> to) {
  return c.SendMessageStreamTo(ctx, "what is up?", std::nullopt, 7, std::nullopt, {}, to);
}

TEST_F(StreamTest, PushedEventsComeInOrderOnTheTransportsThreadAndEndOnce) {
  const std::string delta = std::string(kDelta) + "\n";
  // The 30 ms gaps keep the three packets from arriving together, which the check on the number of
  // batches relies on.
  server.addRoute(streamRoute(200, {{delta, 0}, {delta, 30}, {std::string(kStop) + "\n", 30}}));
  auto c = client();
  auto recorder = std::make_shared<Recorder>();
  push(c, base::Context::background(), recorder);
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->ends > 0; }));
  EXPECT_EQ(recorder->types(),
            (std::vector<std::string>{"message_delta", "message_delta", "stop"}));
  EXPECT_EQ(recorder->ends, 1);
  EXPECT_GE(recorder->batches, 2);  // pieces that arrive apart are handed over apart
  // At least two batches were recorded, so this loop has entries to check; none of them may come
  // from the thread that called push.
  for (auto id : recorder->threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(StreamTest, APausedAnswerTakesNothingMoreUntilItIsResumed) {
  const std::string delta = std::string(kDelta) + "\n";
  // The first packet travels alone so that the first batch holds exactly one event; the other two
  // chunks follow 20 ms apart, during the pause.
  server.addRoute(
      streamRoute(200, {{delta, 0}, {delta + delta, 20}, {std::string(kStop) + "\n", 20}}));
  auto c = client();
  auto recorder = std::make_shared<Recorder>(/*pauseFirst=*/true);
  auto control = push(c, base::Context::background(), recorder);
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->batches > 0; }));
  // The rest of the answer was sent long before this wait ends; none of it may be taken.
  EXPECT_FALSE(
      recorder->waitUntil([&] { return recorder->batches > 1 || recorder->ends > 0; }, 300ms));
  EXPECT_EQ(recorder->types(), std::vector<std::string>{"message_delta"});
  // Resuming must deliver what was held back without loss or reordering: one event before the
  // pause, then two deltas and the stop, four in total.
  control->resume();
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->ends > 0; }));
  EXPECT_EQ(recorder->types(),
            (std::vector<std::string>{"message_delta", "message_delta", "message_delta", "stop"}));
}

TEST_F(StreamTest, ALineTooLongEndsAPushedAnswerWithAReadError) {
  // The middle line is one byte over the limit. The valid stop packet after it must not be
  // delivered, since the answer ends at the line that is too long.
  server.addRoute(streamRoute(200, {{std::string(kDelta) + "\n" +
                                         std::string(kMaxStreamLine + 1, 'x') + "\n" + kStop + "\n",
                                     0}}));
  auto c = client();
  auto recorder = std::make_shared<Recorder>();
  push(c, base::Context::background(), recorder);
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->ends > 0; }));
  EXPECT_EQ(recorder->types(), (std::vector<std::string>{"message_delta", "error"}));
  // Read without the lock, which is fine here because onEnd() has been seen and no further events
  // follow it.
  const auto* err = errorOf(recorder->events.back());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error, "stream read error: token too long");
  EXPECT_TRUE(err->IsRetryable);
  EXPECT_EQ(err->StatusCode, 0);
}

TEST_F(StreamTest, CancellingAPushedAnswerEndsItWithoutAnEvent) {
  server.addRoute(streamRoute(200, {{std::string(kDelta) + "\n", 0}}, Route::End::Stall));
  auto c = client();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto recorder = std::make_shared<Recorder>();
  push(c, ctx, recorder);
  // Cancels only after the first batch, so the stalled server is what the client is waiting on at
  // that moment.
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->batches > 0; }));
  cancel();
  // The consumer is still told of the end after a cancellation, so whoever waits for onEnd() is
  // not left hanging.
  ASSERT_TRUE(recorder->waitUntil([&] { return recorder->ends > 0; }));
  EXPECT_EQ(recorder->types(), std::vector<std::string>{"message_delta"});
}

}  // namespace
}  // namespace telvor::api
