/*
 * Resolves an address, binds a non-blocking listening socket and serves it from a single poll loop
 * on the thread that calls run(). Each round polls the listening socket, an eventfd and the
 * connections whose PROXY header is still incomplete, then lets passHeaders settle those before
 * acceptOne takes at most one new connection. Without proxying, an accepted connection goes
 * straight to the callback; with it, it first sits in a list local to run(), so that list needs no
 * lock. close() reaches the loop from other threads through closing_ and running_, both guarded by
 * m_, and the eventfd that interrupts the poll.
 */
#include "sshserver/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace telvor::sshserver {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string errnoText(int err) {
  return std::strerror(err);
}

// Enough for a whole version 1 line and the fixed part of version 2 in one read.
constexpr std::size_t kMaxHeaderRead = 512;

}  // namespace

std::pair<std::string, std::string> peerAddress(const sockaddr_storage& original, unsigned len) {
  sockaddr_storage addr = original;
  socklen_t size = len;
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(original);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      // The last four of the sixteen address bytes hold the IPv4 address. Address and port are in
      // network order on both sides, so they are copied unconverted.
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
      addr = {};
      // This also makes ss_family AF_INET, which selects the form without brackets below.
      std::memcpy(&addr, &v4, sizeof v4);
      size = sizeof v4;
    }
  }
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), size, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {"unknown", "unknown"};
  }
  std::string ip = host;
  return {addr.ss_family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port, ip};
}

Listener::Listener(Fd fd, int port, Fd wake, ProxyOptions proxy)
    : fd_(std::move(fd)), port_(port), wake_(std::move(wake)), proxy_(std::move(proxy)) {}

// An accepted connection with the header bytes read so far and the moment its time runs out.
struct Listener::Waiting {
  Incoming in;
  std::string header;
  Clock::time_point deadline;
};

// Only reports the refusal; the caller drops the connection by letting go of its Incoming.
void Listener::refuse(const std::string& ip, const std::string& why) const {
  if (proxy_.onRefused) proxy_.onRefused(ip, why);
}

void Listener::awaitHeader(std::vector<Waiting>& waiting, Incoming in,
                           const sockaddr_storage& peer) {
  // Checked against the TCP peer itself, before a byte is read. An empty trusted list matches
  // nobody, so every connection is then refused.
  const bool trusted = std::any_of(proxy_.trusted.begin(), proxy_.trusted.end(),
                                   [&](const Cidr& c) { return c.contains(peer); });
  if (!trusted) return refuse(in.remoteIP, "not a trusted proxy");
  if (waiting.size() >= proxy_.maxWaiting) return refuse(in.remoteIP, "too many headers awaited");
  // Taken before `in` is moved from in the next line, and counted from the accept, not from the
  // first byte.
  const auto deadline = in.acceptedAt + proxy_.timeout;
  waiting.push_back(Waiting{std::move(in), {}, deadline});
}

// An empty result has two meanings, told apart by `finished`: true means the connection was
// refused, false that more bytes must be awaited with w kept as it is.
std::optional<Incoming> Listener::readHeader(Waiting& w, bool& finished) {
  finished = true;
  while (true) {
    // The whole header is parsed afresh after each read. The first pass sees an empty string and
    // serves to learn how many bytes to ask for.
    const ProxyHeader h = parseProxyHeader(w.header);
    if (h.status == ProxyHeader::Status::Invalid) {
      refuse(w.in.remoteIP, h.error);
      return std::nullopt;
    }
    if (h.status == ProxyHeader::Status::Done) {
      // A complete header that names no source leaves the proxy's own address in place.
      if (h.source) {
        w.in.remoteIP = h.source->ip;
        w.in.remoteAddr = (h.source->ip.find(':') != std::string::npos ? "[" + h.source->ip + "]"
                                                                       : h.source->ip) +
                          ":" + std::to_string(h.source->port);
      }
      return std::move(w.in);
    }
    // Never more than the header holds: what follows belongs to the SSH session.
    char buf[kMaxHeaderRead];
    // If the parser asks for 700 bytes, this reads up to 512 and the next turn of the loop asks
    // for the remainder.
    const auto want = std::min(h.bytes, sizeof buf);
    // The accepted socket itself is blocking, so the flag is what keeps one slow peer from
    // stalling the loop for everyone.
    const auto n = ::recv(w.in.fd.get(), buf, want, MSG_DONTWAIT);
    if (n == 0) {
      refuse(w.in.remoteIP, "closed before its PROXY protocol header");
      return std::nullopt;
    }
    if (n < 0) {
      // Nothing to read for now: the bytes collected so far stay in w.header and the next poll
      // resumes from there.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        finished = false;
        return std::nullopt;
      }
      refuse(w.in.remoteIP, errnoText(errno));
      return std::nullopt;
    }
    w.header.append(buf, static_cast<std::size_t>(n));
  }
}

Listener::~Listener() = default;

base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string& address,
                                                         ProxyOptions proxy) {
  // The last colon separates the port, so "[::1]:22" splits into "[::1]" and "22".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::fail(base::errorf("listen tcp {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // The resolver keeps only the low 16 bits of a larger number: the server would listen on a
  // port other than the one it was given.
  const bool numeric = !port.empty() && std::all_of(port.begin(), port.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  // Only all-digit ports are checked here; a service name such as "ssh" is left to getaddrinfo.
  if (numeric && std::strtoull(port.c_str(), nullptr, 10) > 65535) {  // ULLONG_MAX on overflow
    return base::fail(base::errorf("listen tcp {}: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  // Created before the address is resolved, so a failure here has no address list to free.
  Fd wake = newEventFd();
  if (!wake)
    return base::fail(base::errorf("listen tcp {}: eventfd: {}", address, errnoText(errno)));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return base::fail(base::errorf("listen tcp {}: {}", address, ::gai_strerror(gai)));
  // IPv4 first, as a name like "localhost" is usually reached there first. No host means every
  // interface: the IPv6 wildcard, which also takes IPv4 connections, unless the system has no IPv6.
  const int preferred = host.empty() ? AF_INET6 : AF_INET;
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) candidates.push_back(ai);
  // Only the preferred family moves to the front; the resolver's order holds within both groups,
  // and the other family remains as a fallback.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [preferred](addrinfo* ai) { return ai->ai_family == preferred; });
  std::string lastError = "no address";
  Fd bound;
  int boundPort = -1;
  for (addrinfo* ai : candidates) {
    // Non-blocking, because a connection may vanish between poll and accept, and a blocking accept
    // would then hang the loop.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      lastError = "socket: " + errnoText(errno);
      continue;
    }
    // Lets a restarted server bind again while connections of the previous run linger in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Set explicitly because the system default for IPV6_V6ONLY can be changed; a named host keeps
    // that default.
    if (ai->ai_family == AF_INET6 && host.empty()) {
      const int no = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      lastError = "bind: " + errnoText(errno);
      continue;
    }
    if (::listen(fd.get(), 128) != 0) {
      lastError = "listen: " + errnoText(errno);
      continue;
    }
    // Read back from the socket because port 0 lets the kernel choose one.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    boundPort = local.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    bound = std::move(fd);
    break;
  }
  ::freeaddrinfo(list);
  if (!bound) return base::fail(base::errorf("listen tcp {}: {}", address, lastError));
  return std::unique_ptr<Listener>(
      new Listener(std::move(bound), boundPort, std::move(wake), std::move(proxy)));
}

void Listener::close() {
  std::unique_lock lock(m_);
  closing_ = true;
  // With no loop running, nobody polls the socket and it can be closed right here. Otherwise the
  // loop's thread closes it on its way out of run().
  if (!running_) {
    fd_.reset();
    return;
  }
  signalEventFd(wake_.get());
  // Waiting releases m_, which the loop needs to see closing_ and to reset fd_. After one second
  // this returns even if a callback still keeps the loop busy.
  closedCv_.wait_for(lock, std::chrono::seconds(1), [&] { return !fd_; });
}

base::Status Listener::run(const std::function<void(Incoming)>& onConnection) {
  {
    std::lock_guard lock(m_);
    // Covers a close() that came before run() as well as a second run() after the first has ended.
    if (closing_ || !fd_) return base::fail(base::newError("listener closed"));
    running_ = true;
  }
  // Runs on every return from run(), errors included, so a waiting close() is woken however the
  // loop ends.
  struct Done {
    Listener& l;
    ~Done() {
      std::lock_guard lock(l.m_);
      l.running_ = false;
      l.fd_.reset();
      l.closedCv_.notify_all();
    }
  } done{*this};

  // Out of descriptors or memory: pauses that grow while the shortage lasts.
  milliseconds backoff{0};
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  while (true) {
    const bool pausing = backoff.count() > 0;
    // Slot 0 is the listening socket, slot 1 the eventfd, and slot i + 2 belongs to waiting[i].
    // During a pause slot 0 holds -1, which poll ignores; a pending connection would otherwise end
    // each poll at once.
    fds.assign({{pausing ? -1 : fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    const auto pauseEnd = pausing ? Clock::now() + backoff : Clock::time_point::max();
    auto wake = pauseEnd;
    for (const auto& w : waiting) {
      fds.push_back({w.in.fd.get(), POLLIN, 0});
      wake = std::min(wake, w.deadline);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, a timeout of 0 would spin until the deadline, while 1 ms
      // sleeps past it. The cap of 60000 is harmless, as an early wake merely starts another
      // round.
      const auto left = std::chrono::ceil<milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    {
      std::lock_guard lock(m_);
      // Looked at before the poll result, so a requested close counts as success even if poll
      // failed.
      if (closing_) return {};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errorf("poll: {}", errnoText(errno)));
    }
    if (fds[1].revents & POLLIN) drainEventFd(wake_.get());

    const auto now = Clock::now();
    std::vector<bool> ready(waiting.size());
    // Any event counts, hang-ups and errors too, since recv then reports what happened. `ready`
    // matches `waiting` only until acceptOne appends to it, so headers are passed on first.
    for (std::size_t i = 0; i < waiting.size(); ++i) ready[i] = fds[i + 2].revents != 0;
    passHeaders(waiting, ready, now, onConnection);

    // Once a pause is over, accept is tried without poll having reported anything; if nobody is
    // there it fails with EAGAIN, which also ends the backoff.
    if (pausing ? now < pauseEnd : !(fds[0].revents & POLLIN)) continue;
    if (auto accepted = acceptOne(backoff, waiting, onConnection); !accepted) return accepted;
  }
}

void Listener::passHeaders(std::vector<Waiting>& waiting, const std::vector<bool>& ready,
                           std::chrono::steady_clock::time_point now,
                           const std::function<void(Incoming)>& onConnection) {
  std::vector<Waiting> still;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Waiting& w = waiting[i];
    // Reading comes before the deadline check, so a header completed in the very round its time
    // runs out still counts.
    if (ready[i]) {
      bool finished = false;
      if (auto in = readHeader(w, finished)) {
        onConnection(std::move(*in));
        continue;
      }
      if (finished) continue;
    }
    if (now >= w.deadline) {
      refuse(w.in.remoteIP, "no PROXY protocol header in time");
      continue;
    }
    still.push_back(std::move(w));
  }
  waiting = std::move(still);
}

base::Status Listener::acceptOne(milliseconds& backoff, std::vector<Waiting>& waiting,
                                 const std::function<void(Incoming)>& onConnection) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // These concern one attempt and not a shortage, so the loop carries on without a pause.
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED) {
      backoff = milliseconds{0};
      return {};
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      if (backoff.count() == 0) {
        base::log::warn("cannot accept connections, backing off", {{"error", errnoText(err)}});
      }
      // Zero is raised to 10 ms, then 20, 40 and so on up to 640, after which the cap of 1000
      // holds.
      backoff = std::clamp(backoff * 2, milliseconds{10}, milliseconds{1000});
      return {};
    }
    return base::fail(base::errorf("accept: {}", errnoText(err)));
  }
  backoff = milliseconds{0};
  auto [remoteAddr, remoteIP] = peerAddress(addr, len);
  Incoming in{Fd(fd), std::move(remoteAddr), std::move(remoteIP), Clock::now()};
  if (proxy_.enabled) {
    awaitHeader(waiting, std::move(in), addr);
  } else {
    onConnection(std::move(in));
  }
  return {};
}

}  // namespace telvor::sshserver
