#include "sshserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "sshserver/duration.h"
#include "sshserver/host_key.h"

namespace telvor::sshserver {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A handler writing faster than the client reads waits once this much output is queued.
constexpr std::size_t kMaxQueuedOutput = 1 << 20;
// How long a finished session waits for its output to drain and for the client's close.
constexpr milliseconds kDrainTimeout{5000};
constexpr milliseconds kCloseTimeout{5000};
// A session ended by the server going away still gets this long, at each of those steps, to
// restore the user's terminal (main screen, mouse off, cursor shown) before it is dropped.
constexpr milliseconds kForcedGrace{1000};

void signalFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drainFd(int fd) {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

std::string errnoText(int err) {
  return std::strerror(err);
}

// "ip:port" (bracketed for IPv6) and the bare ip of a socket address. An IPv4 client of a
// listener on both families arrives as an IPv4-mapped IPv6 address; it is shown as the IPv4
// address it is, as it would be by an IPv4 listener.
std::pair<std::string, std::string> peerAddress(sockaddr_storage addr, socklen_t len) {
  if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = v6.sin6_port;
      std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
      addr = {};
      std::memcpy(&addr, &v4, sizeof v4);
      len = sizeof v4;
    }
  }
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {"unknown", "unknown"};
  }
  std::string ip = host;
  return {addr.ss_family == AF_INET6 ? "[" + ip + "]:" + port : ip + ":" + port, ip};
}

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

struct SharedState;

// `from` + `span`, held at the clock's end instead of overflowing: a limit of centuries is
// accepted on the command line and must mean "never", not "already passed".
Clock::time_point deadlineAfter(Clock::time_point from, milliseconds span) {
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - from);
  return span >= room ? Clock::time_point::max() : from + span;
}

int toMillis(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
}

// One connection: the libssh session and channel (used by the connection's thread only) and the
// Session interface its handler uses from another thread.
class Conn final : public Session, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<SharedState> shared, ssh_session session, int ctlFd, std::string remoteAddr,
       std::string remoteIP)
      : shared_(std::move(shared)),
        session_(session),
        ctlFd_(ctlFd),
        remoteAddr_(std::move(remoteAddr)),
        remoteIP_(std::move(remoteIP)),
        acceptedAt_(Clock::now()),
        context_(base::Context::background()) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    context_ = ctx;
    cancel_ = cancel;
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Conn() override {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    std::lock_guard lock(ctlMutex_);
    if (ctlFd_ >= 0) ::close(ctlFd_);
  }

  // Session ----------------------------------------------------------------------------------
  std::string User() const override {
    std::lock_guard lock(infoMutex_);
    return user_;
  }
  std::string RemoteAddr() const override { return remoteAddr_; }
  std::string RemoteIP() const override { return remoteIP_; }
  bool PublicKeyOffered() const override {
    std::lock_guard lock(infoMutex_);
    return publicKeyOffered_;
  }
  std::vector<std::string> Command() const override {
    std::lock_guard lock(infoMutex_);
    return splitBlanks(command_);
  }
  std::vector<std::string> Environ() const override {
    std::lock_guard lock(infoMutex_);
    return environ_;
  }
  std::optional<Pty> GetPty() const override {
    std::lock_guard lock(infoMutex_);
    return pty_;
  }
  std::string ClientVersion() const override {
    std::lock_guard lock(infoMutex_);
    return clientVersion_;
  }
  bool Write(std::string_view bytes) override { return enqueue(false, bytes); }
  bool WriteStderr(std::string_view bytes) override { return enqueue(true, bytes); }
  void Exit(int status) override { exitStatus_.store(status); }
  term::StreamTerminal& Terminal() override { return *terminal_; }
  const base::Context& Context() const override { return context_; }

  // Connection thread ----------------------------------------------------------------------
  void run(const ServerOptions& options);

  // Any thread: ends the connection soon (shutdown, server destruction). A connection that has
  // not started a session is dropped at once.
  void forceClose() {
    force_.store(true);
    if (!started_.load()) interruptSocket();
    signalFd(wakeFd_);
  }
  bool started() const { return started_.load(); }

 private:
  bool enqueue(bool toStderr, std::string_view bytes) {
    if (bytes.empty()) return true;
    {
      std::unique_lock lock(outMutex_);
      outCv_.wait(lock, [&] { return outClosed_ || outBytes_ < kMaxQueuedOutput; });
      if (outClosed_) return false;
      out_.emplace_back(toStderr, std::string(bytes));
      outBytes_ += bytes.size();
    }
    signalFd(wakeFd_);
    return true;
  }

  void closeOutput() {
    {
      std::lock_guard lock(outMutex_);
      outClosed_ = true;
      out_.clear();
      outBytes_ = 0;
    }
    outCv_.notify_all();
  }

  bool outputPending() {
    std::lock_guard lock(outMutex_);
    return !out_.empty();
  }

  // Sends queued output as far as the client's window allows. False when the channel failed.
  bool flushOutput() {
    while (channel_ != nullptr && !remoteClosed_) {
      std::pair<bool, std::string> chunk;
      {
        std::lock_guard lock(outMutex_);
        if (out_.empty()) return true;
        chunk = std::move(out_.front());
        out_.pop_front();
      }
      std::size_t sent = 0;
      bool failed = false;
      while (sent < chunk.second.size()) {
        const std::uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0) break;
        const auto n = static_cast<std::uint32_t>(
            std::min<std::size_t>({chunk.second.size() - sent, window, 32768}));
        const int rc = chunk.first
                           ? ssh_channel_write_stderr(channel_, chunk.second.data() + sent, n)
                           : ssh_channel_write(channel_, chunk.second.data() + sent, n);
        if (rc < 0) {
          failed = true;
          break;
        }
        if (rc == 0) break;
        sent += static_cast<std::size_t>(rc);
        if (!firstOutputSeen_) {
          // How long a client waits for its first screen, for whoever tunes the service.
          firstOutputSeen_ = true;
          // The parts show where the wait went: the key exchange, the client's requests up to
          // its shell, and the handler up to its first bytes.
          const auto now = Clock::now();
          base::log::debug("first output",
                           {{"addr", remoteAddr_},
                            {"after", formatDuration(now - acceptedAt_)},
                            {"handshake", formatDuration(handshookAt_ - acceptedAt_)},
                            {"setup", formatDuration(startedAt_ - handshookAt_)},
                            {"handler", formatDuration(now - startedAt_)}});
        }
      }
      {
        std::lock_guard lock(outMutex_);
        outBytes_ -= std::min(outBytes_, sent);
        if (!failed && sent < chunk.second.size() && !outClosed_) {
          chunk.second.erase(0, sent);
          out_.push_front(std::move(chunk));
        }
      }
      outCv_.notify_all();
      if (failed) return false;
      if (sent == 0 || outputPending() == false) break;
      if (ssh_channel_window_size(channel_) == 0) break;
    }
    return true;
  }

  // The key exchange, to `deadline`. It runs without blocking so that whatever the client sent is
  // acknowledged as soon as it has been read: a client holds its next small packet back until the
  // last one is acknowledged, and the receiver's usual delay of that acknowledgement would cost
  // every connection about 40 ms.
  bool keyExchange(Clock::time_point deadline) {
    ssh_set_blocking(session_, 0);
    const int fd = ssh_get_fd(session_);
    while (!force_.load()) {
      const int rc = ssh_handle_key_exchange(session_);
      if (rc == SSH_OK) return true;
      if (rc != SSH_AGAIN) return false;
      const int quickAck = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // libssh reads every complete packet it receives at once, so only the socket can hold
      // more; it asks for the socket to become writable when it has output left to send.
      const bool outputLeft = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
      pollfd p{fd, static_cast<short>(POLLIN | (outputLeft ? POLLOUT : 0)), 0};
      ::poll(&p, 1, toMillis(deadline - now));
    }
    return false;
  }

  void interruptSocket() {
    std::lock_guard lock(ctlMutex_);
    if (ctlFd_ >= 0) ::shutdown(ctlFd_, SHUT_RDWR);
  }

  bool connected() const {
    return ssh_is_connected(session_) != 0 &&
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  void startHandler(const ServerOptions& options) {
    startedAt_ = Clock::now();
    started_.store(true);
    Window window;
    {
      std::lock_guard lock(infoMutex_);
      if (pty_) window = pty_->window;
    }
    terminal_ = std::make_unique<term::StreamTerminal>(
        [this](std::string_view bytes) { return Write(bytes); },
        term::WindowSize{window.width, window.height});
    lastInput_ = Clock::now();
    auto self = shared_from_this();
    const Handler handler = options.handler;
    handlerThread_ = std::thread([self, handler] {
      try {
        if (handler) handler(*self);
      } catch (const std::exception& e) {
        base::log::error("session handler failed", {{"error", e.what()}});
      } catch (...) {
        base::log::error("session handler failed", {{"error", "unknown exception"}});
      }
      self->handlerDone_.store(true);
      signalFd(self->wakeFd_);
    });
  }

  // libssh callbacks (connection thread) ---------------------------------------------------
  // libssh is a C library: an exception must not unwind through it. A callback that throws
  // (out of memory, say) drops its connection, logged with the client's address; the server and
  // its other sessions go on.
  template <typename R, typename F>
  static R guarded(void* userdata, R failed, F&& body) noexcept {
    Conn& c = *static_cast<Conn*>(userdata);
    try {
      return body(c);
    } catch (...) {
      c.callbackFailed(std::current_exception());
      return failed;
    }
  }
  void callbackFailed(std::exception_ptr error) noexcept {
    broken_ = true;
    try {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(std::move(error));
      } catch (const std::bad_alloc&) {
        what = "out of memory";
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      base::log::error("session dropped", {{"addr", remoteAddr_}, {"error", what}});
    } catch (...) {
      // Nothing can be logged: the connection is dropped all the same.
    }
  }

  static int onAuthNone(ssh_session, const char* user, void* userdata) {
    return guarded(userdata, int{SSH_AUTH_DENIED}, [user](Conn& c) {
      std::lock_guard lock(c.infoMutex_);
      c.user_ = user ? user : "";
      c.authenticated_ = true;
      return int{SSH_AUTH_SUCCESS};
    });
  }
  static int onAuthPubkey(ssh_session, const char* user, ssh_key, char, void* userdata) {
    return guarded(userdata, int{SSH_AUTH_DENIED}, [user](Conn& c) {
      std::lock_guard lock(c.infoMutex_);
      c.user_ = user ? user : "";
      c.publicKeyOffered_ = true;
      return int{SSH_AUTH_DENIED};
    });
  }
  static ssh_channel onChannelOpen(ssh_session session, void* userdata) {
    return guarded(userdata, ssh_channel{nullptr}, [session](Conn& c) -> ssh_channel {
      if (c.channel_ != nullptr || !c.authenticated_) return nullptr;
      ssh_channel channel = ssh_channel_new(session);
      if (channel == nullptr) return nullptr;
      ssh_set_channel_callbacks(channel, &c.channelCallbacks_);
      c.channel_ = channel;
      return channel;
    });
  }
  static int onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* userdata) {
    return guarded(userdata, 0, [data, len](Conn& c) {
      if (c.terminal_) {
        c.terminal_->feed(std::string_view(static_cast<const char*>(data), len));
        c.lastInput_ = Clock::now();
      }
      return static_cast<int>(len);
    });
  }
  static void onEof(ssh_session, ssh_channel, void* userdata) {
    guarded(userdata, 0, [](Conn& c) {
      if (c.terminal_) c.terminal_->closeInput();
      return 0;
    });
  }
  static void onClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<Conn*>(userdata)->remoteClosed_ = true;
  }
  static int onPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int,
                          int, void* userdata) {
    return guarded(userdata, -1, [term, width, height](Conn& c) {
      if (c.started_.load()) return -1;
      std::lock_guard lock(c.infoMutex_);
      c.pty_ = Pty{term ? term : "", clampWindow(width, height)};
      return 0;
    });
  }
  static int onWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                            void* userdata) {
    return guarded(userdata, -1, [width, height](Conn& c) {
      const Window window = clampWindow(width, height);
      {
        std::lock_guard lock(c.infoMutex_);
        if (!c.pty_) return -1;
        c.pty_->window = window;
      }
      if (c.terminal_) {
        c.terminal_->resize(term::WindowSize{window.width, window.height});
        c.lastInput_ = Clock::now();
      }
      return 0;
    });
  }
  static int onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
    return guarded(userdata, -1, [name, value](Conn& c) {
      if (c.started_.load() || name == nullptr) return -1;
      std::lock_guard lock(c.infoMutex_);
      // A bound on what one client can make the server remember.
      if (c.environ_.size() >= 256) return -1;
      c.environ_.push_back(std::string(name) + "=" + (value ? value : ""));
      return 0;
    });
  }
  static int onShell(ssh_session, ssh_channel, void* userdata) {
    return guarded(userdata, -1, [](Conn& c) {
      if (c.started_.load()) return -1;
      c.startHandler(*c.options_);
      return 0;
    });
  }
  static int onExec(ssh_session, ssh_channel, const char* command, void* userdata) {
    return guarded(userdata, -1, [command](Conn& c) {
      if (c.started_.load()) return -1;
      {
        std::lock_guard lock(c.infoMutex_);
        c.command_ = command ? command : "";
      }
      c.startHandler(*c.options_);
      return 0;
    });
  }
  static int onSubsystem(ssh_session, ssh_channel, const char*, void*) { return -1; }
  // Only C calls.
  static int onWake(socket_t fd, int, void*) {
    drainFd(fd);
    return 0;
  }

  std::shared_ptr<SharedState> shared_;
  ssh_session session_;
  ssh_channel channel_ = nullptr;
  mutable std::mutex ctlMutex_;
  int ctlFd_;  // our own descriptor of the socket, to interrupt blocking calls from outside
  int wakeFd_ = -1;
  const std::string remoteAddr_;
  const std::string remoteIP_;
  const Clock::time_point acceptedAt_;
  bool firstOutputSeen_ = false;
  const ServerOptions* options_ = nullptr;

  mutable std::mutex infoMutex_;
  std::string user_;
  bool publicKeyOffered_ = false;
  bool authenticated_ = false;
  std::string command_;
  std::vector<std::string> environ_;
  std::optional<Pty> pty_;
  std::string clientVersion_;

  std::mutex outMutex_;
  std::condition_variable outCv_;
  std::deque<std::pair<bool, std::string>> out_;
  std::size_t outBytes_ = 0;
  bool outClosed_ = false;

  std::atomic<int> exitStatus_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> handlerDone_{false};
  std::atomic<bool> force_{false};
  std::unique_ptr<term::StreamTerminal> terminal_;
  base::Context context_;
  base::CancelFunc cancel_;
  std::thread handlerThread_;

  // Connection thread only.
  bool remoteClosed_ = false;
  bool broken_ = false;  // a libssh callback failed: the connection is dropped
  Clock::time_point handshookAt_;
  Clock::time_point startedAt_;
  Clock::time_point lastInput_;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};

  friend struct SharedState;
};

// What the server and its connection threads share; outlives the Server object while
// connection threads are still finishing.
struct SharedState {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
};

void Conn::run(const ServerOptions& options) {
  options_ = &options;
  const auto connectedAt = acceptedAt_;

  ssh_callbacks_init(&serverCallbacks_);
  serverCallbacks_.userdata = this;
  serverCallbacks_.auth_none_function = onAuthNone;
  serverCallbacks_.auth_pubkey_function = onAuthPubkey;
  serverCallbacks_.channel_open_request_session_function = onChannelOpen;
  ssh_callbacks_init(&channelCallbacks_);
  channelCallbacks_.userdata = this;
  channelCallbacks_.channel_data_function = onData;
  channelCallbacks_.channel_eof_function = onEof;
  channelCallbacks_.channel_close_function = onClose;
  channelCallbacks_.channel_pty_request_function = onPtyRequest;
  channelCallbacks_.channel_pty_window_change_function = onWindowChange;
  channelCallbacks_.channel_env_request_function = onEnv;
  channelCallbacks_.channel_shell_request_function = onShell;
  channelCallbacks_.channel_exec_request_function = onExec;
  channelCallbacks_.channel_subsystem_request_function = onSubsystem;
  ssh_set_server_callbacks(session_, &serverCallbacks_);

  // The key exchange, bounded as a whole by the handshake time-out, which also bounds any call
  // libssh makes on the session while blocking.
  long handshakeSeconds =
      std::max<long>(1, static_cast<long>((options.handshakeTimeout.count() + 999) / 1000));
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &handshakeSeconds);
  const bool handshook =
      keyExchange(connectedAt + options.handshakeTimeout) && ssh_get_cipher_in(session_) != nullptr;
  ssh_event event = nullptr;
  if (handshook) {
    handshookAt_ = Clock::now();
    {
      std::lock_guard lock(infoMutex_);
      const char* banner = ssh_get_clientbanner(session_);
      clientVersion_ = banner ? banner : "";
    }
    ssh_set_blocking(session_, 0);
    event = ssh_event_new();
  }
  if (event != nullptr && ssh_event_add_session(event, session_) == SSH_OK &&
      ssh_event_add_fd(event, wakeFd_, POLLIN, onWake, this) == SSH_OK) {
    const auto setupDeadline = Clock::now() + options.setupTimeout;
    const auto maxDeadline = deadlineAfter(connectedAt, options.maxTimeout);
    bool ending = false;     // the session is being ended from this side
    bool closeSent = false;  // our channel close went out
    std::optional<Clock::time_point> forcedAt;
    Clock::time_point endDeadline{};
    bool alive = true;
    int pollErrors = 0;
    while (alive && !broken_) {
      const auto now = Clock::now();
      if (!started_.load()) {
        if (force_.load() || now >= setupDeadline || remoteClosed_) break;
      } else if (!ending) {
        const bool expired = force_.load() || remoteClosed_ ||
                             (options.maxTimeout.count() > 0 && now >= maxDeadline) ||
                             (options.idleTimeout.count() > 0 &&
                              now >= deadlineAfter(lastInput_, options.idleTimeout));
        if (expired) {
          cancel_();
          if (force_.load() && !forcedAt) forcedAt = now;
          // Output no longer matters once the client has gone, and stops mattering after the grace
          // once the server is going: a handler stuck on a full queue is released by the close.
          if (remoteClosed_ || (forcedAt && now >= *forcedAt + kForcedGrace)) closeOutput();
        }
        if (handlerDone_.load()) {
          ending = true;
          endDeadline = now + (forcedAt ? kForcedGrace : kDrainTimeout);
        }
      }
      if (!flushOutput()) break;
      if (ending && !closeSent && (!outputPending() || now >= endDeadline || remoteClosed_)) {
        closeOutput();
        if (!remoteClosed_) {
          ssh_channel_request_send_exit_status(channel_, exitStatus_.load());
          ssh_channel_send_eof(channel_);
        }
        ssh_channel_close(channel_);
        closeSent = true;
        endDeadline = now + (forcedAt ? kForcedGrace : kCloseTimeout);
      }
      // Disconnecting before the client's close arrives would look like a dropped connection.
      if (closeSent && (remoteClosed_ || now >= endDeadline)) break;

      Clock::time_point wake = now + std::chrono::seconds(60);
      if (!started_.load()) wake = std::min(wake, setupDeadline);
      if (started_.load() && !ending) {
        if (forcedAt) wake = std::min(wake, *forcedAt + kForcedGrace);
        if (options.maxTimeout.count() > 0) wake = std::min(wake, maxDeadline);
        if (options.idleTimeout.count() > 0)
          wake = std::min(wake, deadlineAfter(lastInput_, options.idleTimeout));
      }
      if (ending) wake = std::min(wake, endDeadline);
      const int rc = ssh_event_dopoll(event, std::max(1, toMillis(wake - now)));
      pollErrors = rc == SSH_ERROR ? pollErrors + 1 : 0;
      if (!connected() || pollErrors > 10) alive = false;
    }
    if (!alive) remoteClosed_ = true;
  }

  // Whatever ended the connection, the handler stops and is waited for.
  cancel_();
  closeOutput();
  if (terminal_) terminal_->closeInput();
  if (handlerThread_.joinable()) handlerThread_.join();

  if (event != nullptr) {
    ssh_event_remove_fd(event, wakeFd_);
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }
  // Before the disconnect: ssh_disconnect frees every channel of the session itself.
  if (channel_ != nullptr) ssh_channel_free(channel_);
  channel_ = nullptr;
  if (connected()) {
    ssh_blocking_flush(session_, 1000);
    ssh_disconnect(session_);
  }
  {
    // The socket is closed by ssh_free: our descriptor of it must not outlive the number.
    std::lock_guard lock(ctlMutex_);
    if (ctlFd_ >= 0) ::close(ctlFd_);
    ctlFd_ = -1;
  }
  ssh_free(session_);
  session_ = nullptr;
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
  ServerOptions options;
  ssh_bind bind = nullptr;
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
  int listenFd = -1;
  int boundPort = -1;
  int wakeFd = -1;
  std::atomic<bool> closing{false};

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (bind != nullptr) ssh_bind_free(bind);
  }

  void launch(int fd, const sockaddr_storage& addr, socklen_t len) {
    auto [remoteAddr, remoteIP] = peerAddress(addr, len);
    // Every keystroke and every frame is a small packet, and the setup is a chain of small
    // requests and replies: waiting to coalesce them (Nagle against delayed ACKs) costs about
    // 40 ms a time.
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    ssh_session session = ssh_new();
    if (session == nullptr) {
      ::close(fd);
      return;
    }
    const int ctlFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (ctlFd < 0 || ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
      if (ctlFd >= 0) ::close(ctlFd);
      ssh_free(session);
      ::close(fd);
      return;
    }
    auto conn = std::make_shared<Conn>(shared, session, ctlFd, remoteAddr, remoteIP);
    {
      std::lock_guard lock(shared->m);
      shared->conns.insert(conn);
    }
    // A shutdown that began while this connection was accepted did not see it.
    if (closing.load()) conn->forceClose();
    auto state = shared;
    // The options live as long as the connection's thread: it keeps its own copy.
    auto opts = std::make_shared<const ServerOptions>(options);
    std::thread([conn, state, opts] {
      // Process signals belong to the command's own thread; a poll interrupted by one would look
      // like a broken connection. Threads started from here (the handler, its program) inherit
      // this.
      sigset_t all;
      ::sigfillset(&all);
      for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigdelset(&all, sync);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      conn->run(*opts);
      {
        std::lock_guard lock(state->m);
        state->conns.erase(conn);
      }
      state->cv.notify_all();
    }).detach();
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::New(ServerOptions options) {
  if (auto ok = ensureHostKey(options.hostKeyPath); !ok) return base::fail(ok.error());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) return base::fail(base::newError("could not create the SSH listener"));
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HOSTKEY,
                           impl->options.hostKeyPath.c_str()) != SSH_OK) {
    const std::string why = ssh_get_error(impl->bind);
    return base::fail(base::errorf("could not load host key {}: {}", impl->options.hostKeyPath,
                                   why.empty() ? "not a readable private key" : why));
  }
  impl->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wakeFd < 0) return base::fail(base::errorf("eventfd: {}", errnoText(errno)));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl& s = *impl_;
  s.closing.store(true);
  signalFd(s.wakeFd);
  std::unique_lock lock(s.shared->m);
  for (const auto& conn : s.shared->conns) conn->forceClose();
  // Sessions end promptly once forced; the bound only guards against a handler that hangs.
  s.shared->cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.shared->conns.empty(); });
}

base::Status Server::Listen() {
  Impl& s = *impl_;
  if (s.listenFd >= 0) return {};
  const std::string& address = s.options.address;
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
  if (numeric && std::strtoull(port.c_str(), nullptr, 10) > 65535) {  // ULLONG_MAX on overflow
    return base::fail(base::errorf("listen tcp {}: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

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
  std::stable_partition(candidates.begin(), candidates.end(),
                        [preferred](addrinfo* ai) { return ai->ai_family == preferred; });
  std::string lastError = "no address";
  for (addrinfo* ai : candidates) {
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = "socket: " + errnoText(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      const int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastError = "bind: " + errnoText(errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, 128) != 0) {
      lastError = "listen: " + errnoText(errno);
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s.boundPort = bound.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    s.listenFd = fd;
    break;
  }
  ::freeaddrinfo(list);
  if (s.listenFd < 0) return base::fail(base::errorf("listen tcp {}: {}", address, lastError));
  return {};
}

int Server::port() const {
  return impl_->boundPort;
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (s.closing.load()) return base::fail(base::Error::make<ServerClosedError>());
  if (auto ok = Listen(); !ok) return ok;
  while (true) {
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (s.closing.load()) return base::fail(base::Error::make<ServerClosedError>());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errorf("poll: {}", errnoText(errno)));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: back off instead of spinning.
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      return base::fail(base::errorf("accept: {}", errnoText(errno)));
    }
    s.launch(fd, addr, len);
  }
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.closing.store(true);
  signalFd(s.wakeFd);
  auto state = s.shared;
  auto reg = ctx.onCancel([state] {
    std::lock_guard l(state->m);
    state->cv.notify_all();
  });
  std::unique_lock lock(s.shared->m);
  // Connections still in their handshake or setup have nothing to lose.
  for (const auto& conn : s.shared->conns) {
    if (!conn->started()) conn->forceClose();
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
