#pragma once
// Streaming a chat message. The answer's events are pushed, a batch at a time, to a consumer on
// the transport's thread, where its lines are parsed; or they arrive on a queue fed from there.
// Transport and HTTP failures arrive the same way, as error events; cancelling the context ends
// the transfer and the answer without one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "models/events.h"
#include "models/records.h"

namespace telvor::api {

class Client;

using EventQueue = base::Channel<models::StreamEvent>;

inline constexpr std::size_t kEventQueueCapacity = 64;
inline constexpr std::size_t kMaxStreamLine = 1024 * 1024;

// The request body of a chat message.
models::SendMessagePayload buildSendMessagePayload(
    const std::string& message, const std::optional<std::string>& chatSessionID, int64_t agentID,
    std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files);

// What a consumer of a pushed answer wants after a batch.
enum class StreamFlow { Continue, Pause };

// The consumer of a pushed answer. Its calls come one at a time, in order, on the transport's
// thread (on the caller's, for an answer that fails before it is sent), so what they do holds up
// the client's other transfers meanwhile.
class StreamConsumer {
 public:
  virtual ~StreamConsumer() = default;
  // The events of one piece of the answer, in order; they may be moved from. Pause stops the
  // transfer until `resume` of the answer's StreamControl is called.
  virtual StreamFlow onEvents(std::span<models::StreamEvent> events) = 0;
  // Exactly once, last: the answer is over, by its end, after an error event, or cancelled.
  virtual void onEnd() = 0;
};

// A consumer whose caller waits, on its own thread, until the answer is over.
class WaitedStreamConsumer : public StreamConsumer {
 public:
  void onEnd() final;
  void waitForEnd();

 private:
  std::mutex mutex_;
  std::condition_variable endedCv_;
  bool ended_ = false;
};

class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // Any thread, after the Pause it answers was given: the transfer goes on. Nothing once the
  // answer is over.
  virtual void resume() = 0;
};

// Posts the message and returns at once; the consumer's calls may begin before it returns.
std::shared_ptr<StreamControl> pushMessageStream(const Client& client, const base::Context& ctx,
                                                 const models::SendMessagePayload& payload,
                                                 std::shared_ptr<StreamConsumer> consumer);

// Posts the message and returns at once; the queue is closed exactly once when the answer ends.
// The consumer reads it until it is closed, or cancels the context before abandoning it.
std::shared_ptr<EventQueue> startMessageStream(const Client& client, const base::Context& ctx,
                                               const models::SendMessagePayload& payload);

}  // namespace telvor::api
