/*
 * Stands in for the server connection: a test fills in the answers, hands the object to the code
 * under test and then reads back which calls were made. The interface's methods are const, so the
 * recording fields are mutable, and `mu` guards them because calls may come from several threads.
 * A chat message can be sent in two ways, through a queue that is returned or straight to a
 * consumer, and both replay the same `events` and record into `sent`.
 */
#pragma once
// An in-memory ClientAPI for model-level tests: canned answers, recorded calls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"

namespace telvor::testing {

// Set the canned answers before calls can start: `agents`, `events`, `closeQueue` and `testError`
// are read without taking `mu`.
class FakeClientAPI : public api::ClientAPI {
 public:
  // One entry per send, whichever of the two streaming methods was used.
  struct SentMessage {
    std::string message;
    std::optional<std::string> chatSessionID;
    int64_t agentID = 0;
    std::optional<int64_t> parentMessageID;
    std::vector<models::FileDescriptorPayload> files;
  };

  // Canned answers.
  base::Result<std::vector<models::AgentSummary>> agents = std::vector<models::AgentSummary>{};
  base::Result<std::vector<models::ChatSessionDetails>> sessions =
      std::vector<models::ChatSessionDetails>{};
  std::map<std::string, models::ChatSessionDetailResponse> details;
  std::vector<models::StreamEvent> events;  // queued, then the queue is closed
  // When false the stream stays unfinished: the queue is left open, or the consumer gets no
  // onEnd(), as with an answer still in progress.
  bool closeQueue = true;
  std::optional<base::Error> testError;

  // Recorded calls (from any thread).
  mutable std::mutex mu;
  // Notified by record(), under the same mutex that waitFor() waits with.
  mutable std::condition_variable cv;
  mutable std::vector<SentMessage> sent;
  mutable std::vector<std::string> stopped, renamed, fetched, uploaded;
  mutable int listSessionsCalls = 0;
  // Set by SendMessageStream() only; it lets a test reach the queue that the caller was given.
  mutable std::shared_ptr<api::EventQueue> lastQueue;

  base::Result<std::string> GetBackendVersion(const base::Context&) const override { return "1"; }
  base::Result<models::ChatSessionDetailResponse> GetChatSession(
      const base::Context&, const std::string& id) const override {
    std::lock_guard l(mu);
    // Recorded before the lookup, so a fetch that ends in the 404 error below is listed too.
    fetched.push_back(id);
    auto it = details.find(id);
    if (it == details.end()) return base::fail(base::newError("HTTP 404: not found"));
    return it->second;
  }
  base::Result<std::vector<models::AgentSummary>> ListAgents(const base::Context&) const override {
    return agents;
  }
  base::Result<std::vector<models::ChatSessionDetails>> ListChatSessions(
      const base::Context&) const override {
    std::lock_guard l(mu);
    ++listSessionsCalls;
    return sessions;
  }
  // The requested name is ignored and the answer is the same for each id; only the id is recorded.
  base::Result<std::string> RenameChatSession(const base::Context&, const std::string& id,
                                              const std::optional<std::string>&) const override {
    record(renamed, id);
    return std::string("named");
  }
  base::Result<models::SearchResponse> Search(const base::Context&,
                                              const models::SearchRequest&) const override {
    return models::SearchResponse{};
  }
  std::shared_ptr<api::EventQueue> SendMessageStream(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID,
      std::vector<models::FileDescriptorPayload> files) const override {
    // Sized one above the number of events, so 3 events give 4 and none give 1. The queue is
    // filled before the caller has it, when nobody can be reading yet.
    auto q = std::make_shared<api::EventQueue>(events.size() + 1);
    for (auto e : events) q->trySend(e);
    if (closeQueue) q->close();
    std::lock_guard l(mu);
    sent.push_back({message, chatSessionID, agentID, parentMessageID, std::move(files)});
    lastQueue = q;
    cancelled = ctx;
    return q;
  }
  // The canned events in one batch, on the caller's thread; the end follows when `closeQueue`.
  std::shared_ptr<api::StreamControl> SendMessageStreamTo(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files,
      std::shared_ptr<api::StreamConsumer> consumer) const override {
    {
      // The lock ends with this block, before the consumer is called. A consumer that calls back
      // into this object would otherwise deadlock on `mu`, which is not recursive.
      std::lock_guard l(mu);
      sent.push_back({message, chatSessionID, agentID, parentMessageID, std::move(files)});
      cancelled = ctx;
    }
    // Working on a copy keeps `events` whole for the next send.
    std::vector<models::StreamEvent> batch = events;
    if (!batch.empty()) consumer->onEvents(batch);
    if (closeQueue) consumer->onEnd();
    // Delivery is over before the caller receives this control, so there is nothing to resume.
    struct NoControl : api::StreamControl {
      void resume() override {}
    };
    return std::make_shared<NoControl>();
  }
  void StopChatSession(const base::Context&, const std::string& id) const override {
    record(stopped, id);
  }
  std::optional<base::Error> TestConnection(const base::Context&) const override {
    return testError;
  }
  base::Result<models::FileDescriptorPayload> UploadFile(const base::Context&,
                                                         const std::string& path) const override {
    record(uploaded, path);
    // A test picks the failure by the path: "a/missing.txt" fails, while "a.txt" yields the ID
    // "file-a.txt". Both are recorded in `uploaded` first.
    if (path.find("missing") != std::string::npos) {
      return base::fail(base::newError("open " + path + ": no such file or directory"));
    }
    models::FileDescriptorPayload d;
    d.ID = "file-" + path;
    d.Name = path;
    return d;
  }

  // Waits until `list` holds `n` entries (fire-and-forget calls run on their own threads).
  bool waitFor(const std::vector<std::string>& list, std::size_t n) const {
    // `list` must be one of this object's own lists, since `mu` protects nothing else. A list that
    // is already long enough returns true at once; after five seconds without enough entries the
    // result is false.
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return list.size() >= n; });
  }

  // Context of the latest send by either method, kept so that a test can look at its state
  // afterwards.
  mutable base::Context cancelled = base::Context::background();

 private:
  void record(std::vector<std::string>& list, const std::string& id) const {
    std::lock_guard l(mu);
    list.push_back(id);
    cv.notify_all();
  }
};

}  // namespace telvor::testing
