#pragma once
// What `ask` makes of the events of an answer and of a session it continues, shared with the
// MCP server's ask tool so that both report the same progress and end with the same codes.

#include <cstdint>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "models/events.h"

namespace telvor::oneshot {

// The progress lines `ask` shows at a terminal for an event, without the faint-text codes and
// the line break; none for most events.
std::vector<std::string> progressLines(const models::StreamEvent& event);

// The exit error an error event ends the answer with: by its HTTP status, or General without one.
base::Error askFailure(const models::ErrorEvent& event);

// The parent of a follow-up in the chat session `id`: its last message's id, or -1 when it has
// none. A failed fetch is an exit error with the context "failed to load chat session".
base::Result<int64_t> followUpParent(const api::ClientAPI& client, const base::Context& ctx,
                                     const std::string& id);

}  // namespace telvor::oneshot
