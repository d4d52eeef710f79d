#include "api/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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
      // The first MiB is the detail; the rest of a refusal is not read.
      errorBody_.append(chunk.substr(0, kMaxErrorBodyBytes - errorBody_.size()));
      if (errorBody_.size() >= kMaxErrorBodyBytes) transfer.finishEarly();
      return;
    }
    // Parsed before taking the lock, which the consumer needs to refill its queue: the line
    // buffer belongs to the transport's thread.
    lines_.append(chunk);
    parseCompleteLines(parsed_);
    std::lock_guard lock(mutex_);
    if (finished_) return;
    takeParsedLocked();
    if (!flushLocked()) {
      transfer.pause();
      paused_ = &transfer;
    }
    if (tooLong_) transfer.finishEarly();
  }

  // Transport thread: appends an event for every complete buffered line to `out`.
  void parseCompleteLines(std::vector<models::StreamEvent>& out) {
    while (!tooLong_) {
      auto line = nextLine(false);
      if (!line) break;
      if (text_.capacity() <= kInlineText && !spareTexts_.empty()) {
        text_ = std::move(spareTexts_.back());
        spareTexts_.pop_back();
      }
      if (auto event = parser::ParseStreamLine(*line, text_)) out.push_back(std::move(*event));
    }
  }

  // Moves the freshly parsed events behind those still waiting. The two vectors trade places
  // when nothing waits, so neither allocates once they have grown to a chunk's worth.
  void takeParsedLocked() {
    keepSpareTexts(std::span(pending_).first(pendingHead_));
    if (pendingHead_ == pending_.size()) {
      pending_.clear();
      pendingHead_ = 0;
      std::swap(pending_, parsed_);
    } else {
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
      pendingHead_ = 0;
      std::move(parsed_.begin(), parsed_.end(), std::back_inserter(pending_));
      parsed_.clear();
    }
  }

  // Handed-over places hold what the queue gave back: the consumer's spent events. Their texts
  // become storage for the next deltas, freed (if ever) on this thread, which allocated them.
  void keepSpareTexts(std::span<models::StreamEvent> spent) {
    for (auto& event : spent) {
      if (spareTexts_.size() == kMaxSpareTexts) return;
      auto* delta = std::get_if<models::MessageDeltaEvent>(&event);
      if (delta && delta->Content.capacity() > kInlineText) {
        spareTexts_.push_back(std::move(delta->Content));
      }
    }
  }

  // Transport thread: the transfer asks whether it may go on.
  bool onResume() {
    std::lock_guard lock(mutex_);
    if (!flushLocked()) return false;
    paused_ = nullptr;
    return true;
  }

  // Consumer thread, once the queue has drained to half: refill it from what is already parsed
  // here, and let a paused transfer go on once little is left, so the next chunk is read and
  // parsed while the consumer works through the rest.
  void onRoom() {
    std::lock_guard lock(mutex_);
    if (!flushLocked() || !paused_) return;
    paused_->resume();
    paused_ = nullptr;  // what waits here only shrinks until the transfer runs again
  }

  // Hands parsed events over without waiting. False while more than a queue's worth still
  // waits in `pending_`: the transfer must then pause, which bounds what is held here by one
  // chunk's events plus a queue's worth.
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

  // The next complete line (the last one without a line feed when `atEnd`), with a carriage
  // return before the line feed dropped.
  // The view lasts until the buffer is next changed.
  std::optional<std::string_view> nextLine(bool atEnd) {
    auto newline = lines_.find('\n', scan_);
    if (newline == std::string::npos) {
      // A carriage return may be the first half of a line's ending split across two reads.
      const bool crLast = lines_.size() > scan_ && lines_.back() == '\r';
      if (lines_.size() - scan_ - (crLast ? 1 : 0) > kMaxStreamLine) {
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

  // The queue is closed on every way out, also when there was no room left to report the end:
  // its consumer must not wait for ever.
  void onDone(const TransferOutcome& outcome) {
    try {
      finish(outcome);
    } catch (...) {
      queue_->close();
    }
  }

  void finish(const TransferOutcome& outcome) {
    std::unique_lock lock(mutex_);
    paused_ = nullptr;
    finished_ = true;
    std::vector<models::StreamEvent> rest;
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
        rest.push_back(
            taskError(err ? err->message() : "HTTP error", head_.status >= 500, head_.status));
      } else {
        std::move(pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_), pending_.end(),
                  std::back_inserter(rest));
        pending_.clear();
        pendingHead_ = 0;
        while (!tooLong_) {
          auto line = nextLine(false);
          if (!line) break;
          if (auto event = parser::ParseStreamLine(*line)) rest.push_back(std::move(*event));
        }
        // The last line may lack its line feed and still counts. When the body broke off, it
        // counts only as a whole packet (a final stop, say): a cut-off fragment's parse error
        // would hide the read error that explains it.
        const bool ended = outcome.kind == TransferOutcome::Kind::Completed;
        if (auto tail = tooLong_ ? std::nullopt : nextLine(true)) {
          auto event = parser::ParseStreamLine(*tail);
          if (event && (ended || !parser::IsMalformedLine(*event)))
            rest.push_back(std::move(*event));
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

    const std::size_t sent = queue_->trySendSome(rest);
    if (sent == rest.size()) {
      queue_->close();
      return;
    }
    // The consumer is behind: wait for room off the transport's thread.
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(sent));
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

  // The transport's thread alone.
  std::string lines_;
  std::size_t scan_ = 0;
  bool tooLong_ = false;
  std::vector<models::StreamEvent> parsed_;  // the current chunk's events, before the hand-over
  std::string text_;                         // storage for the next delta's text
  std::vector<std::string> spareTexts_;      // of spent deltas, for the ones to come
  static constexpr std::size_t kMaxSpareTexts = 4 * kEventQueueCapacity;
  inline static const std::size_t kInlineText = std::string().capacity();

  std::mutex mutex_;                          // guards what follows
  std::vector<models::StreamEvent> pending_;  // parsed; those from `pendingHead_` wait for room
  std::size_t pendingHead_ = 0;
  Transfer* paused_ = nullptr;
  bool finished_ = false;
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
  auto request =
      client.newRequest("POST", "/chat/send-chat-message", std::move(body), HttpClass::Streaming);
  if (!request) {
    queue->send(ctx,
                taskError(fmt::format("request error: {}", request.error().message()), false, 0));
    queue->close();
    return queue;
  }
  request->headers.push_back("Content-Type: application/json");
  auto task = std::make_shared<StreamTask>(ctx, queue);
  client.transport()->start(ctx, std::move(*request), task->handler());
  return queue;
}

}  // namespace telvor::api
