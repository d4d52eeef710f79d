#pragma once
// Streaming a chat message: the answer arrives as a queue of stream events fed by a background
// transfer. Transport and HTTP failures arrive on the same queue as error events; cancelling the
// context ends the transfer and closes the queue without one.

#include <cstdint>
#include <memory>
#include <optional>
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
models::SendMessagePayload buildSendMessagePayload(const std::string& message,
                                                   const std::optional<std::string>& chatSessionID,
                                                   int64_t agentID,
                                                   std::optional<int64_t> parentMessageID,
                                                   std::vector<models::FileDescriptorPayload> files);

// Posts the message and returns at once; the queue is closed exactly once when the answer ends.
std::shared_ptr<EventQueue> startMessageStream(const Client& client, const base::Context& ctx,
                                               const models::SendMessagePayload& payload);

}  // namespace telvor::api
