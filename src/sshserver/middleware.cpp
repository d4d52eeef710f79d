#include "sshserver/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"

namespace telvor::sshserver {

namespace {

// What the client chose (user name, command, terminal type, version) goes into the log: it must
// not be able to forge lines or move the operator's cursor.
std::string clean(std::string_view text) {
  return base::neutralizeControls(text, {.keepNewlines = false});
}

std::string listText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += clean(words[i]);
  }
  return out + "]";
}

}  // namespace

Middleware loggingMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Session& s, Done done) {
      const auto start = std::chrono::steady_clock::now();
      const auto pty = s.getPty();
      const Window window = pty ? pty->window : Window{};
      base::log::info(fmt::format("{} connect {} {} {} {} {} {} {}", clean(s.user()),
                                  s.remoteAddr(), s.publicKeyOffered() ? "true" : "false",
                                  listText(s.command()), clean(pty ? pty->term : ""), window.width,
                                  window.height, clean(s.clientVersion())));
      next(s, [&s, start, done = std::move(done)] {
        base::log::info(
            fmt::format("{} disconnect {}", s.remoteAddr(),
                        base::formatDuration(std::chrono::steady_clock::now() - start)));
        done();
      });
    };
  };
}

Middleware rateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Handler next) -> Handler {
    return [limiter, next = std::move(next)](Session& s, Done done) {
      if (!limiter->allow(s.remoteIP())) {
        // A client with a terminal has it in raw mode: the line needs its carriage return.
        s.writeStderr(s.getPty() ? "rate limit exceeded, please try again later\r\n"
                                 : "rate limit exceeded, please try again later\n");
        s.exit(1);
        return done();
      }
      next(s, std::move(done));
    };
  };
}

Middleware requirePtyMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Session& s, Done done) {
      if (!s.getPty()) {
        s.Write("Requires an active PTY\n");
        s.exit(1);
        return done();
      }
      next(s, std::move(done));
    };
  };
}

}  // namespace telvor::sshserver
