#pragma once
// The listening side of the SSH server: binds the address, accepts connections and names each
// peer ("ip:port" and the bare ip) before any cryptography, so that limits can apply to it.
//
// Accept failures for want of descriptors or memory back off (growing pauses, logged once per
// episode) instead of spinning; `Close` stops accepting and closes the listening socket, so new
// connections are refused at once.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sshserver/fd.h"
#include "sshserver/proxy_header.h"

namespace telvor::sshserver {

struct Incoming {
  Fd fd;
  std::string remoteAddr;  // "ip:port", "[ip]:port" for IPv6
  std::string remoteIP;
  std::chrono::steady_clock::time_point acceptedAt;
};

// Behind a load balancer: every connection must come from a trusted proxy and begin with a PROXY
// protocol header (version 1 or 2) within `timeout`; the client it names is the connection's
// peer from then on. A connection from anywhere else, without a header, with a malformed one or
// a late one is closed. The headers are read here, without a thread per connection.
struct ProxyOptions {
  bool enabled = false;
  std::vector<Cidr> trusted;
  std::chrono::milliseconds timeout{5000};
  std::size_t maxWaiting = 256;  // connections whose header is awaited; more are closed
  // Told of each connection closed for its header (the TCP peer's ip and why).
  std::function<void(const std::string& ip, const std::string& why)> onRefused;
};

class Listener {
 public:
  // Binds and listens on "host:port" ("[ipv6]:port"; no host means every interface).
  static base::Result<std::unique_ptr<Listener>> listen(const std::string& address,
                                                        ProxyOptions proxy = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Accepts until `Close`, handing every connection to `onConnection` on this thread; an error
  // when accepting fails for good.
  base::Status run(const std::function<void(Incoming)>& onConnection);

  // From any thread: `run` returns soon and the listening socket is closed; waits (briefly) for
  // the socket to be closed.
  void close();

 private:
  Listener(Fd fd, int port, Fd wake, ProxyOptions proxy);
  struct Waiting;
  // A connection from a proxy: its header is awaited; false when it was refused at once.
  void awaitHeader(std::vector<Waiting>& waiting, Incoming in, const sockaddr_storage& peer);
  // Reads what may be read of the header; the connection when the header is complete.
  std::optional<Incoming> readHeader(Waiting& w, bool& finished);
  void refuse(const std::string& ip, const std::string& why) const;
  // Hands on the connections whose header is complete and refuses those out of time; `ready`
  // tells, for each, whether its descriptor had something to read.
  void passHeaders(std::vector<Waiting>& waiting, const std::vector<bool>& ready,
                   std::chrono::steady_clock::time_point now,
                   const std::function<void(Incoming)>& onConnection);
  // Accepts one connection; `backoff` grows while descriptors or memory run short. An error
  // ends the listener.
  base::Status acceptOne(std::chrono::milliseconds& backoff, std::vector<Waiting>& waiting,
                         const std::function<void(Incoming)>& onConnection);

  Fd fd_;
  int port_;
  Fd wake_;
  ProxyOptions proxy_;
  std::mutex m_;
  std::condition_variable closedCv_;
  bool closing_ = false;
  bool running_ = false;
};

// "ip:port" (bracketed for IPv6) and the bare ip of a socket address; an IPv4-mapped IPv6
// address is shown as the IPv4 address it is.
std::pair<std::string, std::string> peerAddress(const sockaddr_storage& addr, unsigned len);

}  // namespace telvor::sshserver
