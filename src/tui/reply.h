#pragma once
// The reply being streamed into the chat: whether one is, its request's cancel, the queue its
// events arrive on, and whether it has produced answer text yet.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.h"
#include "base/context.h"

namespace telvor::tui {

// Cancels the reply in flight at most once: when the reply ends, when another takes its place, and
// when the chat goes away mid-reply, so that no transfer outlives its chat on a transport that
// other chats may share.
class ReplyCancel {
 public:
  ReplyCancel() = default;
  ReplyCancel(ReplyCancel&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  ReplyCancel& operator=(ReplyCancel&& other) noexcept {
    if (this != &other) {
      fire();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ReplyCancel& operator=(base::CancelFunc cancel) {
    fire();
    cancel_ = std::move(cancel);
    return *this;
  }
  ~ReplyCancel() { fire(); }

  void fire() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  base::CancelFunc cancel_;
};

class StreamingReply {
 public:
  bool isStreaming = false;
  ReplyCancel streamCancel;
  std::shared_ptr<api::EventQueue> streamCh;
  bool agentStarted = false;

  // A message's result belongs to this reply only when it came from this reply's queue: a
  // cancelled reply's wait command still delivers later.
  bool owns(const std::shared_ptr<api::EventQueue>& queue) const { return queue == streamCh; }

  void start(base::CancelFunc cancel) {
    isStreaming = true;
    agentStarted = false;
    endsInCR_ = false;
    streamCancel = std::move(cancel);
  }

  // Ends the reply and releases its request, so that the producer stops.
  void end() {
    isStreaming = false;
    agentStarted = false;
    streamCancel.fire();
    streamCh = nullptr;
  }

  // The text of one delta as it may be shown now. A "\r" that ends a delta is held back until the
  // next one shows whether it starts a "\r\n" pair, so a line end split across two deltas stays
  // one line end.
  std::string take(std::string_view delta) {
    std::string raw;
    raw.reserve(delta.size() + 1);
    if (endsInCR_) raw.push_back('\r');
    raw.append(delta);
    endsInCR_ = !raw.empty() && raw.back() == '\r';
    if (endsInCR_) raw.pop_back();
    return raw;
  }
  // What is still held back when the reply ends.
  std::string flush() { return std::exchange(endsInCR_, false) ? "\r" : ""; }

 private:
  bool endsInCR_ = false;
};

}  // namespace telvor::tui
