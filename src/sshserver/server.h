#pragma once
// The SSH application server: listens, accepts connections itself (so the peer's address is
// known before any cryptography), and serves every connection with libssh on the process's fixed
// set of SSH loops (sshserver/poll_loop.h), none on a thread of its own.
//
// Before the key exchange a connection must find room: at most `maxPending` connections are in
// the key exchange or setup at once (the oldest gives way to a new one) and `maxPendingPerIP` from
// one address (beyond which it is closed at once); a session beyond `maxSessions` is refused with
// `kTooManySessions` on its error stream. Failures to get a loop or memory drop that one
// connection, and are logged.
//
// A connection must finish the key exchange within `handshakeTimeout` and then authenticate
// (the "none" method is accepted: access is decided by the application) and ask for a shell or a
// command within `setupTimeout`; otherwise it is dropped. The session's handler is then started
// (see `Handler`: it returns at once and says when the session is over). Pseudo-terminal,
// environment and window-change requests are recorded and forwarded to the session; port
// forwarding, agent forwarding and subsystems are refused.
//
// A session ends when its handler says it is done (the exit status is sent, then the server waits
// for the client's close before disconnecting, so the client sees a clean end), when the client
// leaves, after `idleTimeout` without input from the client, after `maxTimeout` in all, or at
// shutdown. Output of a handler never blocks the connection's loop: it is queued and sent as
// the client's flow-control window allows.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sshserver/proxy_header.h"
#include "sshserver/session.h"

namespace telvor::sshserver {

struct ServerOptions {
  std::string address;  // "host:port", or "[ipv6]:port"
  std::string hostKeyPath;
  Handler handler;
  std::chrono::milliseconds idleTimeout{0};  // 0: none
  std::chrono::milliseconds maxTimeout{0};   // 0: none
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(20)};
  std::chrono::milliseconds setupTimeout{std::chrono::seconds(30)};
  // Connections in the key exchange or setup, overall and per client address, and started
  // sessions (see Admission).
  std::size_t maxPending = 256;
  std::size_t maxPendingPerIP = 16;
  std::size_t maxSessions = 1000;
  // Behind a load balancer: a PROXY protocol header from one of `trustedProxies` names the
  // client (see ProxyOptions); its address is the one limited and logged.
  bool proxyProtocol = false;
  std::vector<Cidr> trustedProxies;
  std::chrono::milliseconds proxyHeaderTimeout{std::chrono::seconds(5)};
};

// What a client is told when the server already holds `maxSessions` sessions.
inline constexpr const char* kTooManySessions = "too many sessions, please try again later";

// What serve() returns after shutdown(): the normal end of serving.
class ServerClosedError : public base::ErrorBase {
 public:
  std::string message() const override { return "ssh: Server closed"; }
};

class Server {
 public:
  // Loads the host key (generated first when the file is missing); nothing listens yet.
  static base::Result<std::unique_ptr<Server>> New(ServerOptions options);
  // Drops the sessions that are still open, and waits until every connection is gone.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address; after this `port()` is the port actually bound.
  base::Status listen();
  int port() const;
  // Accepts connections until shutdown(); then ServerClosedError. Listens first if needed.
  base::Status serve();

  // Closes the listener first (new connections are refused at once), drops connections that
  // have not started a session, tells the open sessions (`Session::serverClosing`) and waits for
  // them to end; an error when `ctx` ends first.
  base::Status shutdown(const base::Context& ctx);

  std::size_t activeSessions() const;

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "host:port" for a host and port, with an IPv6 literal in brackets.
std::string joinHostPort(const std::string& host, int port);

// The largest terminal a client may claim, in cells. Screens are drawn at the claimed size, and a
// client may claim up to 2^32 in either direction: one that asks for more gets this much.
inline constexpr int kMaxWindowWidth = 4096;
inline constexpr int kMaxWindowHeight = 2048;

// A client's claimed terminal size as the session uses it: negative sizes (from values beyond
// 2^31) become 0, and each side is capped at the limits above.
Window clampWindow(int width, int height);

}  // namespace telvor::sshserver
