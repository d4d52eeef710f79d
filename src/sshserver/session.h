#pragma once
// What a session handler sees of one SSH session: who connected, what they asked for (terminal,
// environment, command), and the session's streams.
//
// A handler is started on the thread that serves the connection and returns at once; its work
// goes on elsewhere (a UI loop, the shared pool), so every member is safe to call from any
// thread. The session lasts until the handler says it is over. `Context()` is cancelled when the
// session ends for any other reason (the client left, a time-out, shutdown); a long-running
// handler must end then.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "term/terminal.h"

namespace telvor::sshserver {

struct Window {
  int width = 0;
  int height = 0;
};

struct Pty {
  std::string term;
  Window window;
};

class Session {
 public:
  virtual ~Session() = default;

  virtual std::string user() const = 0;
  // The peer as "ip:port" ("[ip]:port" for IPv6).
  virtual std::string remoteAddr() const = 0;
  // The peer's IP address without the port.
  virtual std::string remoteIP() const = 0;
  virtual bool publicKeyOffered() const = 0;
  // The command of an exec request split at blanks; empty for a shell.
  virtual std::vector<std::string> command() const = 0;
  // "NAME=value" entries in the order the client sent them.
  virtual std::vector<std::string> environ() const = 0;
  virtual std::optional<Pty> getPty() const = 0;
  // The client's identification line, e.g. "SSH-2.0-OpenSSH_9.2p1".
  virtual std::string clientVersion() const = 0;

  // Output on the session's standard output and error streams, waiting for room while the client
  // reads slowly; false once the session is gone. The connection's own thread sends it: a
  // handler on that thread (at its start) writes only a few lines, never enough to wait.
  virtual bool Write(std::string_view bytes) = 0;
  virtual bool writeStderr(std::string_view bytes) = 0;
  // What fits of `bytes` on the standard error stream, without waiting (from a UI loop, which
  // must not wait on one client); false when not all of it could be queued.
  virtual bool tryWriteStderr(std::string_view bytes) { return writeStderr(bytes); }
  // The exit status reported to the client when the session is over (0 unless set).
  virtual void exit(int status) = 0;

  // The session as a terminal for a UI program: the client's bytes as input, window changes as
  // resizes, output to the standard output stream.
  virtual term::StreamTerminal& terminal() = 0;

  virtual const base::Context& context() const = 0;

  // Cancelled when the server begins to shut down: a handler should then end its session soon
  // (telling the user why), while `Context()` stays live until the shutdown's deadline.
  virtual base::Context serverClosing() const { return base::Context::background(); }
};

// Told, once and from any thread, that the session is over. The session stays valid until then.
using Done = std::function<void()>;
// Starts the session's work and returns without waiting for it; calls `done` when it is over
// (perhaps before it returns).
using Handler = std::function<void(Session&, Done done)>;
// Wraps a handler; the outermost middleware sees the session first.
using Middleware = std::function<Handler(Handler next)>;

// `last` wrapped by the middlewares, the first one outermost.
Handler chain(const std::vector<Middleware>& middlewares, Handler last);

// A handler that does its whole work before it returns (a short command, a test's script), run on
// the process's shared pool: a thread of the pool is its for the session, so such handlers are
// bounded by the pool's fixed size, and one waits its turn while every thread is busy.
Handler blocking(std::function<void(Session&)> body);

// The value of `name` in an environment list: the text after "name=" of the first entry that
// begins with it, or empty text.
std::string envValue(const std::vector<std::string>& environ, std::string_view name);

}  // namespace telvor::sshserver
