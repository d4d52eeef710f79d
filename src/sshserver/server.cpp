#include "sshserver/server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/work_pool.h"
#include "sshserver/admission.h"
#include "sshserver/connection.h"
#include "sshserver/host_key.h"
#include "sshserver/listener.h"
#include "sshserver/poll_loop.h"

namespace telvor::sshserver {

namespace {

// What the server and its connections share; outlives the Server object while connections are
// still finishing on their loops.
struct SharedState {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> byTicket;
  // Connection objects not yet destroyed. A connection's last reference may go on its loop
  // after it has finished; the server's end waits for that, since the connection still holds
  // the handler (and what it holds, the service's transport, say).
  std::size_t alive = 0;
};

// Every keystroke and every frame is a small packet, and the setup is a chain of small requests
// and replies: waiting to coalesce them (Nagle against delayed ACKs) costs about 40 ms a time.
void noDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Window clampWindow(int width, int height) {
  return Window{std::clamp(width, 0, kMaxWindowWidth), std::clamp(height, 0, kMaxWindowHeight)};
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

struct Server::Impl {
  std::shared_ptr<const ServerOptions> options;
  ssh_bind bind = nullptr;
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  std::mutex listenerMutex;
  std::unique_ptr<Listener> listener;
  std::atomic<bool> closing{false};
  std::shared_ptr<Admission> admission;

  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
  }

  void launch(Incoming in) {
    auto admitted = admission->admit(in.remoteIP);
    if (!admitted) {
      if (admission->shouldLog("pending", in.remoteIP)) {
        base::log::warn("connection refused: too many connections in key exchange or setup",
                        {{"addr", in.remoteIP}});
      }
      return;  // closed at once
    }
    if (admitted->evicted) evict(*admitted->evicted);
    const std::uint64_t ticket = admitted->ticket;
    auto refuse = [&](std::string_view why, const char* line = "connection dropped") {
      admission->pendingEnded(ticket);
      if (admission->shouldLog("resources", in.remoteIP)) {
        base::log::error(line, {{"addr", in.remoteAddr}, {"error", std::string(why)}});
      }
    };
    noDelay(in.fd.get());
    auto loop = PollLoop::pick();
    // Out of threads (a pids limit, say): this connection goes, the service stays.
    if (!loop) return refuse(loop.error().message(), "connection dropped: cannot start its thread");
    ssh_session session = ssh_new();
    if (session == nullptr) return refuse("out of memory");
    const int fd = in.fd.release();
    if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
      // The session owns the socket once libssh has taken it in.
      if (ssh_get_fd(session) != fd) ::close(fd);
      ssh_free(session);
      return refuse("the SSH session could not be set up");
    }
    Conn* made = nullptr;
    try {
      made = new Conn(options, hooks(ticket), session, **loop, in.remoteAddr, in.remoteIP,
                      in.acceptedAt);
    } catch (const std::exception& e) {
      ssh_free(session);
      return refuse(e.what());
    }
    {
      std::lock_guard lock(shared->m);
      ++shared->alive;
    }
    std::shared_ptr<Conn> conn;
    try {
      conn = std::shared_ptr<Conn>(made, [state = shared](Conn* c) {
        delete c;
        std::lock_guard lock(state->m);
        --state->alive;
        state->cv.notify_all();
      });
    } catch (const std::exception& e) {
      return refuse(e.what());  // the connection, and its session, went with the failure
    }
    {
      std::lock_guard lock(shared->m);
      shared->conns.insert(conn);
      shared->byTicket[ticket] = conn;
    }
    // A shutdown that began while this connection was accepted did not see it.
    if (closing.load()) conn->forceClose();
    conn->begin();
  }

  // What a connection asks of the server: whether its session may start, and its end.
  ConnHooks hooks(std::uint64_t ticket) {
    ConnHooks hooks;
    hooks.sessionStarting = [admission = admission, ticket](Conn& c) {
      if (admission->startSession(ticket)) return true;
      if (admission->shouldLog("sessions", c.remoteIP())) {
        base::log::warn("session refused: too many sessions", {{"addr", c.remoteIP()}});
      }
      // A client with a terminal has it in raw mode: the line needs its carriage return.
      c.writeStderr(std::string(kTooManySessions) + (c.getPty() ? "\r\n" : "\n"));
      c.exit(1);
      return false;
    };
    hooks.finished = [state = shared, admission = admission,
                      ticket](const std::shared_ptr<Conn>& c) {
      if (c->sessionCounted()) {
        admission->sessionEnded();
      } else {
        admission->pendingEnded(ticket);
      }
      {
        std::lock_guard lock(state->m);
        state->conns.erase(c);
        state->byTicket.erase(ticket);
      }
      state->cv.notify_all();
    };
    return hooks;
  }

  // Makes room for a new connection: the oldest pending one goes.
  void evict(std::uint64_t ticket) {
    std::shared_ptr<Conn> victim;
    {
      std::lock_guard lock(shared->m);
      if (const auto it = shared->byTicket.find(ticket); it != shared->byTicket.end())
        victim = it->second.lock();
    }
    if (!victim) return;
    if (admission->shouldLog("pending-limit", victim->remoteIP())) {
      base::log::warn("connection dropped: too many connections in key exchange or setup",
                      {{"addr", victim->remoteIP()}});
    }
    victim->forceClose();
  }
};

namespace {
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group18-sha512,"
    "diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group14-sha256";
}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  if (auto ok = ensureHostKey(options.hostKeyPath); !ok) return base::fail(ok.error());
  auto impl = std::make_shared<Impl>();
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) return base::fail(base::newError("could not create the SSH listener"));
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HOSTKEY, options.hostKeyPath.c_str()) !=
      SSH_OK) {
    const std::string why = ssh_get_error(impl->bind);
    return base::fail(base::errorf("could not load host key {}: {}", options.hostKeyPath,
                                   why.empty() ? "not a readable private key" : why));
  }
  // The NIST curves are left out of the key exchange: auditors count them weak, and every
  // client in use offers Curve25519 or the large finite-field groups listed here.
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchanges) != SSH_OK) {
    return base::fail(
        base::errorf("could not set the key exchanges: {}", ssh_get_error(impl->bind)));
  }
  impl->admission = std::make_shared<Admission>(
      Admission::Limits{options.maxPending, options.maxPendingPerIP, options.maxSessions});
  impl->options = std::make_shared<const ServerOptions>(std::move(options));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl& s = *impl_;
  s.closing.store(true);
  {
    std::lock_guard lock(s.listenerMutex);
    if (s.listener) s.listener->close();
  }
  std::unique_lock lock(s.shared->m);
  for (const auto& conn : s.shared->conns) conn->forceClose();
  // Sessions end promptly once forced (each step of the end has a short grace); a handler that
  // has not said it is done is waited for, as it still uses its session.
  s.shared->cv.wait(lock, [&] { return s.shared->conns.empty() && s.shared->alive == 0; });
}

base::Status Server::listen() {
  Impl& s = *impl_;
  std::lock_guard lock(s.listenerMutex);
  if (s.listener) return {};
  ProxyOptions proxy;
  proxy.enabled = s.options->proxyProtocol;
  proxy.trusted = s.options->trustedProxies;
  proxy.timeout = s.options->proxyHeaderTimeout;
  proxy.maxWaiting = s.options->maxPending;
  proxy.onRefused = [admission = s.admission](const std::string& ip, const std::string& why) {
    if (admission->shouldLog("proxy", ip)) {
      base::log::warn("connection refused", {{"addr", ip}, {"error", why}});
    }
  };
  auto listener = Listener::listen(s.options->address, std::move(proxy));
  if (!listener) return base::fail(listener.error());
  s.listener = std::move(*listener);
  return {};
}

int Server::port() const {
  std::lock_guard lock(impl_->listenerMutex);
  return impl_->listener ? impl_->listener->port() : -1;
}

base::Status Server::serve() {
  Impl& s = *impl_;
  if (s.closing.load()) return base::fail(base::Error::make<ServerClosedError>());
  if (auto ok = listen(); !ok) return ok;
  Listener* listener = nullptr;
  {
    std::lock_guard lock(s.listenerMutex);
    listener = s.listener.get();
  }
  auto result = listener->run([&s](Incoming in) { s.launch(std::move(in)); });
  if (s.closing.load()) return base::fail(base::Error::make<ServerClosedError>());
  if (!result) return result;
  return base::fail(base::Error::make<ServerClosedError>());
}

base::Status Server::shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.closing.store(true);
  {
    // First of all no new connections: they are refused from here on.
    std::lock_guard lock(s.listenerMutex);
    if (s.listener) s.listener->close();
  }
  auto state = s.shared;
  auto reg = ctx.onCancel([state] {
    std::lock_guard l(state->m);
    state->cv.notify_all();
  });
  std::unique_lock lock(s.shared->m);
  // Connections still in their handshake or setup have nothing to lose; sessions are told, so
  // that they can say goodbye to their users and end.
  for (const auto& conn : s.shared->conns) {
    if (conn->started()) {
      conn->beginClosing();
    } else {
      conn->forceClose();
    }
  }
  auto done = [&] { return s.shared->conns.empty() || ctx.cancelled(); };
  if (const auto deadline = ctx.deadline()) {
    s.shared->cv.wait_until(lock, *deadline, done);
  } else {
    s.shared->cv.wait(lock, done);
  }
  if (s.shared->conns.empty()) return {};
  lock.unlock();
  if (auto err = ctx.err()) return base::fail(*err);
  return base::fail(base::Error::make<base::DeadlineExceededError>());
}

std::size_t Server::activeSessions() const {
  std::lock_guard lock(impl_->shared->m);
  std::size_t n = 0;
  for (const auto& conn : impl_->shared->conns) n += conn->started() ? 1 : 0;
  return n;
}

Handler blocking(std::function<void(Session&)> body) {
  return [body = std::move(body)](Session& s, Done done) {
    auto run = [body, &s, done] {
      try {
        body(s);
      } catch (const std::exception& e) {
        base::log::error("session handler failed", {{"error", e.what()}});
      } catch (...) {
        base::log::error("session handler failed", {{"error", "unknown exception"}});
      }
      done();
    };
    if (base::WorkPool::shared().submit(std::move(run))) return;
    base::log::error("session dropped: cannot start its thread",
                     {{"addr", s.remoteAddr()}, {"error", "no thread of the pool could start"}});
    s.exit(1);
    done();
  };
}

Handler chain(const std::vector<Middleware>& middlewares, Handler last) {
  Handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::string envValue(const std::vector<std::string>& environ, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& entry : environ) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "";
}

}  // namespace telvor::sshserver
