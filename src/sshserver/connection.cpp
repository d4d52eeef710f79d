#include "sshserver/connection.h"

#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/duration.h"
#include "base/exception_text.h"
#include "base/log.h"

namespace telvor::sshserver {

namespace {

using Clock = Conn::Clock;
using std::chrono::milliseconds;

// A handler writing faster than the client reads waits once this much output is queued.
constexpr std::size_t kMaxQueuedOutput = 1 << 20;
// How long a finished session waits for its output to drain and for the client's close.
constexpr milliseconds kDrainTimeout{5000};
constexpr milliseconds kCloseTimeout{5000};
// A session ended by the server going away still gets this long, at each of those steps, to
// restore the user's terminal (main screen, mouse off, cursor shown) before it is dropped.
constexpr milliseconds kForcedGrace{1000};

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

}  // namespace

Conn::Conn(std::shared_ptr<const ServerOptions> options, ConnHooks hooks, ssh_session session,
           Fd wake, std::string remoteAddr, std::string remoteIP, Clock::time_point acceptedAt)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      session_(session),
      wake_(std::move(wake)),
      remoteAddr_(std::move(remoteAddr)),
      remoteIP_(std::move(remoteIP)),
      acceptedAt_(acceptedAt),
      out_(kMaxQueuedOutput, [fd = wake_.get()] { signalEventFd(fd); }),
      context_(base::Context::background()),
      closing_(base::Context::background()) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  context_ = ctx;
  cancel_ = cancel;
  auto [closing, closingCancel] = base::withCancel(base::Context::background());
  closing_ = closing;
  closingCancel_ = closingCancel;
}

Conn::~Conn() {
  // The connection's thread joins the handler's in cleanup() while it still holds the
  // connection, so the last reference never drops on the handler's own thread.
  if (handlerThread_.joinable()) handlerThread_.join();
  if (session_ != nullptr) ssh_free(session_);
}

// Session ------------------------------------------------------------------------------------

std::string Conn::User() const {
  std::lock_guard lock(infoMutex_);
  return user_;
}
bool Conn::PublicKeyOffered() const {
  std::lock_guard lock(infoMutex_);
  return publicKeyOffered_;
}
std::vector<std::string> Conn::Command() const {
  std::lock_guard lock(infoMutex_);
  return splitBlanks(command_);
}
std::vector<std::string> Conn::Environ() const {
  std::lock_guard lock(infoMutex_);
  return environ_;
}
std::optional<Pty> Conn::GetPty() const {
  std::lock_guard lock(infoMutex_);
  return pty_;
}
std::string Conn::ClientVersion() const {
  std::lock_guard lock(infoMutex_);
  return clientVersion_;
}
bool Conn::Write(std::string_view bytes) {
  return out_.push(OutputQueue::Stream::Stdout, bytes);
}
bool Conn::WriteStderr(std::string_view bytes) {
  return out_.push(OutputQueue::Stream::Stderr, bytes);
}

void Conn::forceClose() {
  force_.store(true);
  signalEventFd(wake_.get());
}

// The phases ---------------------------------------------------------------------------------

void Conn::run() noexcept {
  try {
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

    if (handshake(deadlineAfter(acceptedAt_, options_->handshakeTimeout))) {
      handshookAt_ = Clock::now();
      {
        std::lock_guard lock(infoMutex_);
        const char* banner = ssh_get_clientbanner(session_);
        clientVersion_ = banner ? banner : "";
      }
      event_ = ssh_event_new();
      if (event_ != nullptr && ssh_event_add_session(event_, session_) == SSH_OK &&
          ssh_event_add_fd(event_, wake_.get(), POLLIN, onWake, this) == SSH_OK &&
          setup(deadlineAfter(handshookAt_, options_->setupTimeout))) {
        serve();
        drain();
        close();
      }
    }
  } catch (...) {
    broke(base::currentExceptionText());
  }
  cleanup();
}

// The key exchange, to `deadline`. It runs without blocking so that whatever the client sent is
// acknowledged as soon as it has been read: a client holds its next small packet back until the
// last one is acknowledged, and the receiver's usual delay of that acknowledgement would cost
// every connection about 40 ms.
bool Conn::handshake(Clock::time_point deadline) {
  // Also bounds any call libssh makes on the session while blocking.
  long seconds =
      std::max<long>(1, static_cast<long>((options_->handshakeTimeout.count() + 999) / 1000));
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
  ssh_set_blocking(session_, 0);
  const int fd = ssh_get_fd(session_);
  while (!force_.load()) {
    const int rc = ssh_handle_key_exchange(session_);
    if (rc == SSH_OK) return ssh_get_cipher_in(session_) != nullptr;
    if (rc != SSH_AGAIN) return false;
    // A client may send its authentication and channel requests right behind its last key
    // exchange message (Dropbear does). libssh handles them in the same read, and the session is
    // then past the state in which it reports the key exchange done: an authentication or a
    // channel seen means the exchange is over.
    if ((authSeen_ || channel_ != nullptr) && ssh_get_cipher_in(session_) != nullptr) return true;
    const int quickAck = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // libssh reads every complete packet it receives at once, so only the socket can hold
    // more; it asks for the socket to become writable when it has output left to send.
    const bool outputLeft = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (outputLeft ? POLLOUT : 0)), 0},
                   {wake_.get(), POLLIN, 0}};
    ::poll(p, 2, toMillis(deadline - now));
    if (p[1].revents & POLLIN) drainEventFd(wake_.get());
  }
  return false;
}

// Authentication, the channel and its requests, until the client asks for a shell or a command.
bool Conn::setup(Clock::time_point deadline) {
  while (!started_.load()) {
    if (force_.load() || remoteClosed_ || Clock::now() >= deadline) return false;
    if (!pollUntil(deadline)) return false;
  }
  return true;
}

// The handler runs until it returns, or until the client leaves, a time-out passes or the server
// goes; then the handler is asked to stop (the session's context) and is waited for.
void Conn::serve() {
  const auto& o = *options_;
  const auto maxDeadline = deadlineAfter(acceptedAt_, o.maxTimeout);
  while (!handlerDone_.load()) {
    const auto now = Clock::now();
    const bool expired =
        force_.load() || remoteClosed_ || (o.maxTimeout.count() > 0 && now >= maxDeadline) ||
        (o.idleTimeout.count() > 0 && now >= deadlineAfter(lastInput_, o.idleTimeout));
    if (expired) {
      cancel_();
      if (force_.load() && !forcedAt_) forcedAt_ = now;
      // Output no longer matters once the client has gone, and stops mattering after the grace
      // once the server is going: a handler stuck on a full queue is released by the close.
      if (remoteClosed_ || (forcedAt_ && now >= *forcedAt_ + kForcedGrace)) out_.close();
    }
    if (!flushOutput()) return;
    Clock::time_point wake = now + std::chrono::seconds(60);
    if (forcedAt_) wake = std::min(wake, *forcedAt_ + kForcedGrace);
    if (o.maxTimeout.count() > 0) wake = std::min(wake, maxDeadline);
    if (o.idleTimeout.count() > 0) wake = std::min(wake, deadlineAfter(lastInput_, o.idleTimeout));
    if (!pollUntil(wake)) return;
  }
}

// The handler's last output (a chat restoring the user's terminal) goes out before the close.
void Conn::drain() {
  auto deadline = Clock::now() + (forcedAt_ ? kForcedGrace : kDrainTimeout);
  while (!remoteClosed_ && !out_.empty()) {
    if (force_.load() && !forcedAt_) {
      forcedAt_ = Clock::now();
      deadline = std::min(deadline, *forcedAt_ + kForcedGrace);
    }
    if (Clock::now() >= deadline || !flushOutput() || out_.empty()) return;
    if (!pollUntil(deadline)) return;
  }
}

// Exit status, EOF and close; then the client's own close, since disconnecting before it
// arrives would look like a dropped connection to the client.
void Conn::close() {
  out_.close();
  if (!connected() || channel_ == nullptr) return;
  if (!remoteClosed_) {
    ssh_channel_request_send_exit_status(channel_, exitStatus_.load());
    ssh_channel_send_eof(channel_);
  }
  ssh_channel_close(channel_);
  auto deadline = Clock::now() + (forcedAt_ ? kForcedGrace : kCloseTimeout);
  while (!remoteClosed_) {
    if (force_.load() && !forcedAt_) {
      forcedAt_ = Clock::now();
      deadline = std::min(deadline, *forcedAt_ + kForcedGrace);
    }
    if (Clock::now() >= deadline || !pollUntil(deadline)) return;
  }
}

// Whatever ended the connection, the handler stops and is waited for; then the session goes.
void Conn::cleanup() {
  try {
    cancel_();
  } catch (...) {
  }
  out_.close();
  if (terminal_) terminal_->closeInput();
  if (handlerThread_.joinable()) handlerThread_.join();
  if (event_ != nullptr) {
    ssh_event_remove_fd(event_, wake_.get());
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  // Before the disconnect: ssh_disconnect frees every channel of the session itself.
  if (channel_ != nullptr) ssh_channel_free(channel_);
  channel_ = nullptr;
  if (connected()) {
    ssh_blocking_flush(session_, 1000);
    ssh_disconnect(session_);
  }
  ssh_free(session_);  // closes the socket
  session_ = nullptr;
}

bool Conn::pollUntil(Clock::time_point wake) {
  const int rc = ssh_event_dopoll(event_, std::max(1, toMillis(wake - Clock::now())));
  pollErrors_ = rc == SSH_ERROR ? pollErrors_ + 1 : 0;
  if (!connected() || pollErrors_ > 10) {
    remoteClosed_ = true;
    return false;
  }
  return true;
}

bool Conn::connected() const {
  return session_ != nullptr && ssh_is_connected(session_) != 0 &&
         (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool Conn::flushOutput() {
  while (channel_ != nullptr && !remoteClosed_) {
    const std::uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) return true;
    const auto piece = out_.front(std::min<std::size_t>(window, 32768));
    if (!piece) return true;
    const auto n = static_cast<std::uint32_t>(piece->bytes.size());
    const int rc = piece->stream == OutputQueue::Stream::Stderr
                       ? ssh_channel_write_stderr(channel_, piece->bytes.data(), n)
                       : ssh_channel_write(channel_, piece->bytes.data(), n);
    if (rc < 0) return false;
    if (rc == 0) return true;
    out_.consume(static_cast<std::size_t>(rc));
    if (!firstOutputSeen_) logFirstOutput();
  }
  return true;
}

// How long a client waits for its first screen, for whoever tunes the service; the parts show
// where the wait went: the key exchange, the client's requests up to its shell, and the handler
// up to its first bytes.
void Conn::logFirstOutput() {
  firstOutputSeen_ = true;
  const auto now = Clock::now();
  base::log::debug("first output", {{"addr", remoteAddr_},
                                    {"after", base::formatDuration(now - acceptedAt_)},
                                    {"handshake", base::formatDuration(handshookAt_ - acceptedAt_)},
                                    {"setup", base::formatDuration(startedAt_ - handshookAt_)},
                                    {"handler", base::formatDuration(now - startedAt_)}});
}

bool Conn::startSession() {
  startedAt_ = Clock::now();
  started_.store(true);
  lastInput_ = startedAt_;
  if (hooks_.sessionStarting && !hooks_.sessionStarting(*this)) {
    handlerDone_.store(true);
    return true;
  }
  sessionCounted_.store(true);
  Window window;
  {
    std::lock_guard lock(infoMutex_);
    if (pty_) window = pty_->window;
  }
  terminal_ = std::make_unique<term::StreamTerminal>(
      [this](std::string_view bytes) { return Write(bytes); },
      term::WindowSize{window.width, window.height});
  // A UI program's loop serves many sessions: its frames go out without waiting, and it is told
  // when the queue, once full, has room again.
  terminal_->setWriteSome(
      [this](std::string_view bytes) { return out_.tryPush(OutputQueue::Stream::Stdout, bytes); });
  out_.setOnRoom([t = terminal_.get()] { t->roomAgain(); });
  auto self = shared_from_this();
  const Handler handler = options_->handler;
  try {
    handlerThread_ = std::thread([self, handler] {
      try {
        if (handler) handler(*self);
      } catch (const std::exception& e) {
        base::log::error("session handler failed", {{"error", e.what()}});
      } catch (...) {
        base::log::error("session handler failed", {{"error", "unknown exception"}});
      }
      self->handlerDone_.store(true);
      signalEventFd(self->wake_.get());
    });
  } catch (const std::exception& e) {
    // Out of threads (a pids limit, say): this connection goes, the others stay.
    base::log::error("session dropped: cannot start its thread",
                     {{"addr", remoteAddr_}, {"error", e.what()}});
    exitStatus_.store(1);
    handlerDone_.store(true);
    return false;
  }
  return true;
}

void Conn::broke(const char* what) noexcept {
  // The callbacks still queued in libssh may fail the same way: one line tells it.
  if (broken_.exchange(true)) return;
  try {
    base::log::error("connection dropped", {{"addr", remoteAddr_}, {"error", what}});
  } catch (...) {
  }
  force_.store(true);
  forcedAt_ = Clock::now();
}

// libssh callbacks -----------------------------------------------------------------------------

template <typename R, typename Fn>
R Conn::guard(void* userdata, R fallback, Fn&& body) noexcept {
  Conn& c = *static_cast<Conn*>(userdata);
  try {
    return body(c);
  } catch (...) {
    c.broke(base::currentExceptionText());
  }
  return fallback;
}

int Conn::onAuthNone(ssh_session, const char* user, void* userdata) {
  return guard(userdata, int{SSH_AUTH_DENIED}, [&](Conn& c) {
    c.authSeen_ = true;
    std::lock_guard lock(c.infoMutex_);
    c.user_ = user ? user : "";
    c.authenticated_ = true;
    return int{SSH_AUTH_SUCCESS};
  });
}

int Conn::onAuthPubkey(ssh_session, const char* user, ssh_key, char, void* userdata) {
  return guard(userdata, int{SSH_AUTH_DENIED}, [&](Conn& c) {
    c.authSeen_ = true;
    std::lock_guard lock(c.infoMutex_);
    c.user_ = user ? user : "";
    c.publicKeyOffered_ = true;
    return int{SSH_AUTH_DENIED};
  });
}

ssh_channel Conn::onChannelOpen(ssh_session session, void* userdata) {
  return guard(userdata, ssh_channel{nullptr}, [&](Conn& c) -> ssh_channel {
    if (c.channel_ != nullptr || !c.authenticated_) return nullptr;
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return nullptr;
    ssh_set_channel_callbacks(channel, &c.channelCallbacks_);
    c.channel_ = channel;
    return channel;
  });
}

int Conn::onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* userdata) {
  return guard(userdata, static_cast<int>(len), [&](Conn& c) {
    if (c.terminal_) {
      c.terminal_->feed(std::string_view(static_cast<const char*>(data), len));
      c.lastInput_ = Clock::now();
    }
    return static_cast<int>(len);
  });
}

void Conn::onEof(ssh_session, ssh_channel, void* userdata) {
  guard(userdata, 0, [&](Conn& c) {
    if (c.terminal_) c.terminal_->closeInput();
    return 0;
  });
}

void Conn::onClose(ssh_session, ssh_channel, void* userdata) {
  static_cast<Conn*>(userdata)->remoteClosed_ = true;
}

int Conn::onPtyRequest(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                       void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    std::lock_guard lock(c.infoMutex_);
    c.pty_ = Pty{term ? term : "", clampWindow(width, height)};
    return 0;
  });
}

int Conn::onWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                         void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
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

int Conn::onEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load() || name == nullptr) return -1;
    std::lock_guard lock(c.infoMutex_);
    // A bound on what one client can make the server remember.
    if (c.environ_.size() >= 256) return -1;
    c.environ_.push_back(std::string(name) + "=" + (value ? value : ""));
    return 0;
  });
}

int Conn::onShell(ssh_session, ssh_channel, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    return c.startSession() ? 0 : -1;
  });
}

int Conn::onExec(ssh_session, ssh_channel, const char* command, void* userdata) {
  return guard(userdata, -1, [&](Conn& c) {
    if (c.started_.load()) return -1;
    {
      std::lock_guard lock(c.infoMutex_);
      c.command_ = command ? command : "";
    }
    return c.startSession() ? 0 : -1;
  });
}

int Conn::onWake(socket_t fd, int, void*) {
  drainEventFd(fd);
  return 0;
}

}  // namespace telvor::sshserver
