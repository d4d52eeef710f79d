#include "api/stream.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "api/errors.h"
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

// The state of one streamed answer, shared by the transfer's callbacks (on the transport's
// worker thread), the queue's room callback (on the consumer's thread) and, when the transfer
// ends while the consumer is behind, a finisher thread.
class StreamTask : public std::enable_shared_from_this<StreamTask> {
 public:
  StreamTask(base::Context ctx, std::shared_ptr<EventQueue> queue)
      : ctx_(std::move(ctx)), queue_(std::move(queue)) {
    lines_.reserve(kMaxStreamLine);
  }

  TransferHandler handler() {
    auto self = shared_from_this();
    TransferHandler h;
    h.onHead = [self](Transfer&, const HttpResponseHead& head) { self->head_ = head; };
    h.onBody = [self](Transfer& t, std::string_view chunk) { self->onBody(t, chunk); };
    h.onResume = [self](Transfer&) { return self->onResume(); };
    h.onDone = [self](const TransferOutcome& outcome) { self->onDone(outcome); };
    queue_->setOnRoom([weak = std::weak_ptr<StreamTask>(self)] {
      if (auto task = weak.lock()) task->onRoom();
    });
    return h;
  }

 private:
  bool success() const { return head_.status >= 200 && head_.status <= 299; }

  void onBody(Transfer& transfer, std::string_view chunk) {
    if (!success()) {
      errorBody_.append(chunk);
      return;
    }
    std::lock_guard lock(mutex_);
    if (finished_) return;
    lines_.append(chunk);
    if (!flushLocked()) {
      transfer.pause();
      paused_ = &transfer;
    }
    if (tooLong_) transfer.finishEarly();
  }

  // Transport thread: the transfer asks whether it may go on.
  bool onResume() {
    std::lock_guard lock(mutex_);
    if (!flushLocked()) return false;
    paused_ = nullptr;
    return true;
  }

  // Consumer thread, once the queue has drained to half: refill it from what is already parsed
  // here, and wake the transport only when nothing is left to hand over.
  void onRoom() {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    if (flushLocked()) paused_->resume();
  }

  // Parses every complete buffered line and hands the events over without waiting. False when
  // the queue filled up; the rest stays in `pending_`.
  bool flushLocked() {
    if (ctx_.cancelled()) {
      pending_.clear();
      return true;
    }
    while (!tooLong_) {
      auto line = nextLine(false);
      if (!line) break;
      if (auto event = parser::ParseStreamLine(*line)) pending_.push_back(std::move(*event));
    }
    if (!pending_.empty()) queue_->trySendSome(pending_);
    return pending_.empty();
  }

  // The next complete line (the last one without a line feed when `atEnd`), with a carriage
  // return before the line feed dropped.
  // The view lasts until the buffer is next changed.
  std::optional<std::string_view> nextLine(bool atEnd) {
    auto newline = lines_.find('\n', scan_);
    if (newline == std::string::npos) {
      if (lines_.size() - scan_ > kMaxStreamLine) {
        tooLong_ = true;
        return std::nullopt;
      }
      if (!atEnd || scan_ == lines_.size()) {
        compact();
        return std::nullopt;
      }
      newline = lines_.size();
    }
    std::size_t end = newline;
    if (end > scan_ && lines_[end - 1] == '\r') --end;
    if (end - scan_ > kMaxStreamLine) {
      tooLong_ = true;
      return std::nullopt;
    }
    std::string_view line(lines_.data() + scan_, end - scan_);
    scan_ = std::min(newline + 1, lines_.size());
    return line;
  }

  void compact() {
    if (scan_ > 0) {
      lines_.erase(0, scan_);
      scan_ = 0;
    }
  }

  void onDone(const TransferOutcome& outcome) {
    std::unique_lock lock(mutex_);
    paused_ = nullptr;
    finished_ = true;
    std::deque<models::StreamEvent> rest;
    const bool cancelled = outcome.kind == TransferOutcome::Kind::Cancelled || ctx_.cancelled();

    if (!cancelled) {
      if (outcome.kind != TransferOutcome::Kind::Completed && !outcome.headersReceived) {
        // Nothing arrived: the queue is empty, so these never wait.
        if (outcome.kind == TransferOutcome::Kind::TimedOut) {
          auto err = wrapTimeoutError(outcome);
          rest.push_back(taskError(err.message(), true, 408));
        } else {
          rest.push_back(taskError(fmt::format("connection error: {}", outcome.error), true, 0));
        }
      } else if (!success()) {
        auto err = checkResponse(head_, errorBody_);
        rest.push_back(taskError(err ? err->message() : "HTTP error", head_.status >= 500, head_.status));
      } else {
        rest = std::move(pending_);
        pending_.clear();
        while (!tooLong_) {
          auto line = nextLine(true);
          if (!line) break;
          if (auto event = parser::ParseStreamLine(*line)) rest.push_back(std::move(*event));
        }
        if (tooLong_) {
          rest.push_back(taskError("stream read error: token too long", true, 0));
        } else if (outcome.kind != TransferOutcome::Kind::Completed) {
          rest.push_back(taskError(fmt::format("stream read error: {}", outcome.error), true, 0));
        }
      }
    }
    lines_.clear();
    lines_.shrink_to_fit();
    lock.unlock();

    while (!rest.empty() && queue_->trySend(rest.front())) rest.pop_front();
    if (rest.empty()) {
      queue_->close();
      return;
    }
    // The consumer is behind: wait for room off the transport's thread.
    std::thread([self = shared_from_this(), rest = std::move(rest)]() mutable {
      for (auto& event : rest) {
        if (!self->queue_->send(self->ctx_, std::move(event))) break;
      }
      self->queue_->close();
    }).detach();
  }

  base::Context ctx_;
  std::shared_ptr<EventQueue> queue_;
  HttpResponseHead head_;
  std::string errorBody_;

  std::mutex mutex_;
  std::string lines_;
  std::size_t scan_ = 0;
  std::deque<models::StreamEvent> pending_;  // parsed, waiting for room in the queue
  Transfer* paused_ = nullptr;
  bool tooLong_ = false;
  bool finished_ = false;
};

}  // namespace

models::SendMessagePayload buildSendMessagePayload(const std::string& message,
                                                   const std::optional<std::string>& chatSessionID,
                                                   int64_t agentID,
                                                   std::optional<int64_t> parentMessageID,
                                                   std::vector<models::FileDescriptorPayload> files) {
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

std::shared_ptr<EventQueue> startMessageStream(const Client& client, const base::Context& ctx,
                                               const models::SendMessagePayload& payload) {
  auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
  std::string body;
  try {
    body = models::encodeCompact(payload);
  } catch (const std::exception& e) {
    queue->send(ctx, taskError(fmt::format("marshal error: {}", e.what()), false, 0));
    queue->close();
    return queue;
  }
  auto request = client.newRequest("POST", "/chat/send-chat-message", std::move(body), HttpClass::Streaming);
  if (!request) {
    queue->send(ctx, taskError(fmt::format("request error: {}", request.error().message()), false, 0));
    queue->close();
    return queue;
  }
  request->headers.push_back("Content-Type: application/json");
  auto task = std::make_shared<StreamTask>(ctx, queue);
  client.transport()->start(ctx, std::move(*request), task->handler());
  return queue;
}

}  // namespace telvor::api
