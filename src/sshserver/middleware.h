#pragma once
// The session middlewares of the chat service: connection logging, the per-address rate limit and
// the terminal check. Each wraps the next handler (see `chain`).

#include <memory>

#include "sshserver/rate_limiter.h"
#include "sshserver/session.h"

namespace telvor::sshserver {

// Logs "<user> connect <addr> <key offered> <command> <term> <width> <height> <client version>"
// when the session starts and "<addr> disconnect <duration>" when the rest has returned.
Middleware loggingMiddleware();

// Takes one token of the session's remote IP address; when there is none, the client is told
// "rate limit exceeded, please try again later" on its error stream and leaves with status 1.
Middleware rateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

// A session without a pseudo-terminal gets "Requires an active PTY" and status 1.
Middleware requirePtyMiddleware();

}  // namespace telvor::sshserver
