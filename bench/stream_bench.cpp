// The streamed answer over real loopback HTTP: how fast events flow through the client, into its
// queue or pushed where they are parsed, and how quickly cancelling a silent stream closes its
// queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>

#include "api/client.h"
#include "fake_server.h"
#include "models/events.h"

namespace {

using namespace telvor;

// One complete stream line with its own line feed, so a body of n copies must come back as n
// events; the lost-event checks rest on that.
const std::string kDelta =
    R"({"placement":{"turn_index":0,"tab_index":0},"obj":{"type":"message_delta","content":"some words "}})"
    "\n";

fake::Route streamRoute(std::string body, fake::Route::End end) {
  fake::Route r;
  r.method = "POST";
  r.path = "/api/chat/send-chat-message";
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.chunks = {{std::move(body), 0}};
  r.end = end;
  return r;
}

void BM_StreamThroughput(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  std::string body;
  for (int i = 0; i < events; ++i) body += kDelta;
  fake::FakeServer server;
  server.start();
  server.addRoute(streamRoute(body, fake::Route::End::Normal));
  api::Client client(server.url() + "/api", "bench");
  for (auto _ : state) {
    // The background context is never cancelled here, so the loop below ends only when the queue
    // closes at the end of the answer.
    auto queue =
        client.SendMessageStream(base::Context::background(), "q", std::nullopt, 0, -1, {});
    int received = 0;
    while (auto e = queue->recv()) ++received;
    if (received != events) state.SkipWithError("lost events");
  }
  state.SetItemsProcessed(state.iterations() * events);
  // streamRoute was given a copy of body, so its size is still the full length here; moving it in
  // would spoil the byte rate.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
// Wall time sets the rates, because CPU time would leave out the waits for the loopback answer.
BENCHMARK(BM_StreamThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same answer pushed to a consumer where it is parsed, as `ask` takes it.
void BM_PushThroughput(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  std::string body;
  for (int i = 0; i < events; ++i) body += kDelta;
  fake::FakeServer server;
  server.start();
  server.addRoute(streamRoute(body, fake::Route::End::Normal));
  api::Client client(server.url() + "/api", "bench");

  // The counts are written without the mutex. The waiting thread reads them only after it has seen
  // ended under the lock, so whatever a batch changes must be written before onEnd runs.
  struct Counter : api::StreamConsumer {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t received = 0;
    std::size_t bytes = 0;
    bool ended = false;
    api::StreamFlow onEvents(std::span<models::StreamEvent> batch) override {
      received += batch.size();
      for (const auto& e : batch) {
        if (const auto* d = std::get_if<models::MessageDeltaEvent>(&e)) bytes += d->Content.size();
      }
      return api::StreamFlow::Continue;
    }
    void onEnd() override {
      std::lock_guard lock(mutex);
      ended = true;
      cv.notify_all();
    }
  };
  for (auto _ : state) {
    // Each pass needs a fresh counter: a reused one would still have ended set, and the wait would
    // return at once.
    auto counter = std::make_shared<Counter>();
    client.SendMessageStreamTo(base::Context::background(), "q", std::nullopt, 0, -1, {}, counter);
    std::unique_lock lock(counter->mutex);
    // The predicate covers an onEnd that ran before this wait began, whose notification nobody
    // heard.
    counter->cv.wait(lock, [&] { return counter->ended; });
    if (counter->received != static_cast<std::size_t>(events)) state.SkipWithError("lost events");
    benchmark::DoNotOptimize(counter->bytes);
  }
  state.SetItemsProcessed(state.iterations() * events);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PushThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CancelSilentStream(benchmark::State& state) {
  fake::FakeServer server;
  server.start();
  // One event and then silence, so it is the cancel that ends the stream, not the server.
  server.addRoute(streamRoute(kDelta, fake::Route::End::Stall));
  api::Client client(server.url() + "/api", "bench");
  for (auto _ : state) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    auto queue = client.SendMessageStream(ctx, "q", std::nullopt, 0, -1, {});
    // Receiving the first event shows the stream is running, which keeps connection and request
    // time out of the measurement.
    if (!queue->recv()) state.SkipWithError("no first event");
    const auto started = std::chrono::steady_clock::now();
    cancel();
    while (queue->recv()) {
    }
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(latency.count());
  }
}
// The count is fixed because manual time covers only the short cancel; iterations chosen from it
// would repeat the untimed request far too often.
BENCHMARK(BM_CancelSilentStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
