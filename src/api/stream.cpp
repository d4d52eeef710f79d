#include "api/stream.h"

#include <fmt/format.h>

#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "api/line_splitter.h"
#include "models/json.h"
#include "parser/parser.h"

namespace telvor::api {

namespace {

models::StreamEvent taskError(std::string text, bool retryable, int64_t status) {
  models::ErrorEvent e;
  e.Error = std::move(text);
  e.IsRetryable = retryable;
  e.StatusCode = status;
  return e;
}

// One streamed answer: splits and parses the body on the transport's thread and pushes each
// piece's events to the consumer there.
class PushTask : public StreamControl, public std::enable_shared_from_this<PushTask> {
 public:
  PushTask(base::Context ctx, std::shared_ptr<StreamConsumer> consumer)
      : ctx_(std::move(ctx)), consumer_(std::move(consumer)), lines_(kMaxStreamLine) {}

  TransferHandler handler() {
    auto self = shared_from_this();
    TransferHandler h;
    h.onHead = [self](Transfer& t, const HttpResponseHead& head) { self->onHead(t, head); };
    h.onBody = [self](Transfer& t, std::string_view chunk) { self->onBody(t, chunk); };
    // The consumer asks to go on only when it can take more.
    h.onResume = [](Transfer&) { return true; };
    h.onDone = [self](const TransferOutcome& outcome) { self->onDone(outcome); };
    return h;
  }

  void resume() override {
    std::lock_guard lock(mutex_);
    if (transfer_) transfer_->resume();
  }

  // The answer ends before it was sent, with this event.
  void failEarly(models::StreamEvent event) {
    batch_.push_back(std::move(event));
    consumer_->onEvents(batch_);
    batch_.clear();
    std::exchange(consumer_, nullptr)->onEnd();
  }

 private:
  bool success() const { return head_.status >= 200 && head_.status <= 299; }

  void onHead(Transfer& transfer, const HttpResponseHead& head) {
    head_ = head;
    std::lock_guard lock(mutex_);
    transfer_ = &transfer;
  }

  void onBody(Transfer& transfer, std::string_view chunk) {
    if (!success()) {
      // The first MiB is the detail; the rest of a refusal is not read.
      errorBody_.append(chunk.substr(0, kMaxErrorBodyBytes - errorBody_.size()));
      if (errorBody_.size() >= kMaxErrorBodyBytes) transfer.finishEarly();
      return;
    }
    lines_.append(chunk);
    for (;;) {
      if (auto delta = nextDelta()) {
        batch_.push_back(std::move(*delta));
      } else if (auto line = lines_.next()) {
        parse(*line);
      } else {
        break;
      }
    }
    if (deliver() == StreamFlow::Pause) transfer.pause();
    if (lines_.tooLong()) transfer.finishEarly();
  }

  void parse(std::string_view line) {
    takeSpareText();
    if (auto event = parser::ParseStreamLine(line, text_, deltas_))
      batch_.push_back(std::move(*event));
  }

  // Most lines of an answer are message deltas that the delta reader can take straight from
  // the piece: it finds their end itself, so their bytes are scanned once.
  std::optional<models::StreamEvent> nextDelta() {
    const std::string_view rest = lines_.rest();
    if (rest.empty()) return std::nullopt;
    takeSpareText();
    std::size_t length = 0;
    auto event = deltas_.readLineAt(rest, text_, length);
    if (event) lines_.skip(length);
    return event;
  }

  void takeSpareText() {
    if (text_.capacity() <= kInlineText && !spareTexts_.empty()) {
      text_ = std::move(spareTexts_.back());
      spareTexts_.pop_back();
    }
  }

  // Hands the parsed events over, unless the answer was cancelled meanwhile.
  StreamFlow deliver() {
    if (batch_.empty()) return StreamFlow::Continue;
    auto flow = StreamFlow::Continue;
    if (!ctx_.cancelled()) flow = consumer_->onEvents(batch_);
    recycle();
    return flow;
  }

  // The texts of spent deltas become storage for the next ones: an answer of many small deltas
  // then costs no allocation per line.
  void recycle() {
    for (auto& event : batch_) {
      if (spareTexts_.size() == kMaxSpareTexts) break;
      auto* delta = std::get_if<models::MessageDeltaEvent>(&event);
      if (delta && delta->Content.capacity() > kInlineText) {
        spareTexts_.push_back(std::move(delta->Content));
      }
    }
    batch_.clear();
  }

  void onDone(const TransferOutcome& outcome) {
    {
      std::lock_guard lock(mutex_);
      transfer_ = nullptr;
    }
    // The end comes also when the consumer failed at the last events: it must not wait for ever.
    auto consumer = consumer_;
    try {
      finish(outcome);
    } catch (...) {
      batch_.clear();
    }
    // Released here: a consumer may hold this task's control.
    consumer_.reset();
    consumer->onEnd();
  }

  void finish(const TransferOutcome& outcome) {
    const bool cancelled = outcome.kind == TransferOutcome::Kind::Cancelled || ctx_.cancelled();
    if (cancelled) return;
    if (outcome.kind != TransferOutcome::Kind::Completed && !outcome.headersReceived) {
      if (outcome.kind == TransferOutcome::Kind::TimedOut) {
        auto err = wrapTimeoutError(outcome);
        batch_.push_back(taskError(err.message(), true, 408));
      } else {
        batch_.push_back(taskError(fmt::format("connection error: {}", outcome.error), true, 0));
      }
    } else if (!success()) {
      auto err = checkResponse(head_, errorBody_);
      batch_.push_back(
          taskError(err ? err->message() : "HTTP error", head_.status >= 500, head_.status));
    } else {
      while (auto line = lines_.next()) parse(*line);
      // The last line may lack its line feed and still counts. When the body broke off, it
      // counts only as a whole packet (a final stop, say): a cut-off fragment's parse error
      // would hide the read error that explains it.
      const bool ended = outcome.kind == TransferOutcome::Kind::Completed;
      if (auto tail = lines_.last()) {
        auto event = parser::ParseStreamLine(*tail);
        if (event && (ended || !parser::isMalformedLine(*event)))
          batch_.push_back(std::move(*event));
      }
      if (lines_.tooLong()) {
        batch_.push_back(taskError("stream read error: token too long", true, 0));
      } else if (!ended) {
        batch_.push_back(taskError(fmt::format("stream read error: {}", outcome.error), true, 0));
      }
    }
    deliver();
  }

  base::Context ctx_;
  std::shared_ptr<StreamConsumer> consumer_;  // until the end

  // The transport's thread alone.
  HttpResponseHead head_;
  std::string errorBody_;
  LineSplitter lines_;
  std::vector<models::StreamEvent> batch_;  // the current piece's events
  parser::DeltaLineReader deltas_;
  std::string text_;                     // storage for the next delta's text
  std::vector<std::string> spareTexts_;  // of spent deltas, for the ones to come
  static constexpr std::size_t kMaxSpareTexts = 4 * kEventQueueCapacity;
  inline static const std::size_t kInlineText = std::string().capacity();

  std::mutex mutex_;
  Transfer* transfer_ = nullptr;  // while the transfer runs
};

// Feeds a pushed answer into a queue. The transfer pauses while more than a queue's worth waits
// here, and the queue's reader lets it go on once it has drained the queue to half, so what is
// held is bounded by one piece's events plus a queue's worth; nothing blocks the transport.
class QueueFeed : public StreamConsumer, public std::enable_shared_from_this<QueueFeed> {
 public:
  QueueFeed(base::Context ctx, std::shared_ptr<EventQueue> queue)
      : ctx_(std::move(ctx)), queue_(std::move(queue)) {}

  // Before the answer starts.
  void watch() {
    std::weak_ptr<QueueFeed> weak = shared_from_this();
    queue_->setOnRoom([weak] {
      if (auto feed = weak.lock()) feed->onRoom();
    });
    // Registered outside the lock: it runs at once when the context is already cancelled.
    auto registration = ctx_.onCancel([weak] {
      if (auto feed = weak.lock()) feed->onCancelled();
    });
    std::lock_guard lock(mutex_);
    cancelWatch_ = std::move(registration);
  }

  void attach(std::shared_ptr<StreamControl> control) {
    std::lock_guard lock(mutex_);
    control_ = std::move(control);
  }

  StreamFlow onEvents(std::span<models::StreamEvent> events) override {
    std::lock_guard lock(mutex_);
    // The spent events the queue gave back sit before `pendingHead_`: they go back in exchange,
    // so that the texts they own are reused, or released, by the thread that made them.
    std::size_t spent = 0;
    for (auto& event : events) {
      pending_.push_back(std::move(event));
      if (spent < pendingHead_) event = std::move(pending_[spent++]);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
    pendingHead_ = 0;
    if (flushLocked()) return StreamFlow::Continue;
    paused_ = true;
    return StreamFlow::Pause;
  }

  void onEnd() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    paused_ = false;
    control_.reset();
    flushLocked();
    if (pendingHead_ == pending_.size()) {
      queue_->close();
    } else {
      // The reader is behind: the rest goes out as it makes room, from its own thread.
      self_ = shared_from_this();
    }
  }

 private:
  // The reader's thread, once the queue has drained to half: refill it from what waits here, and
  // let a paused transfer go on once little is left, so the next piece is read and parsed while
  // the reader works through the rest.
  void onRoom() {
    std::shared_ptr<QueueFeed> release;
    std::lock_guard lock(mutex_);
    const bool fits = flushLocked();
    if (ended_) {
      if (pendingHead_ == pending_.size()) release = closeLocked();
      return;
    }
    if (fits && paused_ && control_) {
      paused_ = false;
      control_->resume();
    }
  }

  void onCancelled() {
    std::shared_ptr<QueueFeed> release;
    std::lock_guard lock(mutex_);
    pending_.clear();
    pendingHead_ = 0;
    if (ended_) release = closeLocked();
  }

  // Hands waiting events over without waiting; true while no more than a queue's worth is left.
  bool flushLocked() {
    if (ctx_.cancelled()) {
      pending_.clear();
      pendingHead_ = 0;
      return true;
    }
    if (pendingHead_ < pending_.size()) {
      pendingHead_ += queue_->trySendSome(std::span(pending_).subspan(pendingHead_));
    }
    return pending_.size() - pendingHead_ <= queue_->capacity();
  }

  // Closes the queue; the feed's hold on itself is returned, to be dropped after the lock.
  std::shared_ptr<QueueFeed> closeLocked() {
    queue_->close();
    return std::move(self_);
  }

  base::Context ctx_;
  std::shared_ptr<EventQueue> queue_;
  std::mutex mutex_;  // guards what follows
  base::CancelRegistration cancelWatch_;
  std::shared_ptr<StreamControl> control_;
  std::vector<models::StreamEvent> pending_;  // those from `pendingHead_` wait for room
  std::size_t pendingHead_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  std::shared_ptr<QueueFeed> self_;  // kept alive by itself while the rest of an ended answer waits
};

}  // namespace

models::SendMessagePayload buildSendMessagePayload(
    const std::string& message, const std::optional<std::string>& chatSessionID, int64_t agentID,
    std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files) {
  models::SendMessagePayload payload;
  payload.Message = message;
  payload.ParentMessageID = parentMessageID;
  payload.FileDescriptors = std::move(files);
  payload.Origin = "api";
  payload.IncludeCitations = true;
  payload.Stream = true;
  if (chatSessionID) {
    payload.ChatSessionID = *chatSessionID;
  } else {
    payload.ChatSessionInfo = models::ChatSessionCreationInfo{agentID};
  }
  return payload;
}

void WaitedStreamConsumer::onEnd() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  endedCv_.notify_all();
}

void WaitedStreamConsumer::waitForEnd() {
  std::unique_lock lock(mutex_);
  endedCv_.wait(lock, [this] { return ended_; });
}

std::shared_ptr<StreamControl> pushMessageStream(const Client& client, const base::Context& ctx,
                                                 const models::SendMessagePayload& payload,
                                                 std::shared_ptr<StreamConsumer> consumer) {
  auto task = std::make_shared<PushTask>(ctx, std::move(consumer));
  std::string body;
  try {
    body = models::encodeCompact(payload);
  } catch (const std::exception& e) {
    task->failEarly(taskError(fmt::format("marshal error: {}", e.what()), false, 0));
    return task;
  }
  auto request =
      client.newRequest("POST", "/chat/send-chat-message", std::move(body), HttpClass::Streaming);
  if (!request) {
    task->failEarly(
        taskError(fmt::format("request error: {}", request.error().message()), false, 0));
    return task;
  }
  request->headers.push_back("Content-Type: application/json");
  client.transport()->start(ctx, std::move(*request), task->handler());
  return task;
}

std::shared_ptr<EventQueue> startMessageStream(const Client& client, const base::Context& ctx,
                                               const models::SendMessagePayload& payload) {
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  auto feed = std::make_shared<QueueFeed>(ctx, queue);
  feed->watch();
  feed->attach(pushMessageStream(client, ctx, payload, feed));
  return queue;
}

}  // namespace telvor::api
