#include "sshserver/connection.h"

#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// How often a connection whose client has closed looks whether libssh has sent what it held.
constexpr milliseconds kFlushCheck{10};

}  // namespace

Conn::Conn(std::shared_ptr<const ServerOptions> options, ConnHooks hooks, ssh_session session,
           PollLoop& loop, std::string remoteAddr, std::string remoteIP,
           Clock::time_point acceptedAt)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      session_(session),
      loop_(loop),
      remoteAddr_(std::move(remoteAddr)),
      remoteIP_(std::move(remoteIP)),
      acceptedAt_(acceptedAt),
      out_(kMaxQueuedOutput, [this] { schedule(); }),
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
  // Only a connection that never began still holds its session here.
  if (session_ != nullptr) ssh_free(session_);
}

// Session ------------------------------------------------------------------------------------

std::string Conn::user() const {
  std::lock_guard lock(infoMutex_);
  return user_;
}
bool Conn::publicKeyOffered() const {
  std::lock_guard lock(infoMutex_);
  return publicKeyOffered_;
}
std::vector<std::string> Conn::command() const {
  std::lock_guard lock(infoMutex_);
  return splitBlanks(command_);
}
std::vector<std::string> Conn::environ() const {
  std::lock_guard lock(infoMutex_);
  return environ_;
}
std::optional<Pty> Conn::getPty() const {
  std::lock_guard lock(infoMutex_);
  return pty_;
}
std::string Conn::clientVersion() const {
  std::lock_guard lock(infoMutex_);
  return clientVersion_;
}
bool Conn::Write(std::string_view bytes) {
  return out_.push(OutputQueue::Stream::Stdout, bytes);
}
bool Conn::writeStderr(std::string_view bytes) {
  return out_.push(OutputQueue::Stream::Stderr, bytes);
}
bool Conn::tryWriteStderr(std::string_view bytes) {
  return out_.tryPush(OutputQueue::Stream::Stderr, bytes) == static_cast<long>(bytes.size());
}

void Conn::forceClose() {
  force_.store(true);
  schedule();
}

void Conn::schedule() {
  if (stepQueued_.exchange(true)) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  loop_.post([self] { self->step(); });
}

// The states ---------------------------------------------------------------------------------

void Conn::begin() {
  loop_.attached();
  auto self = shared_from_this();
  loop_.post([self] {
    try {
      self->startHandshake();
    } catch (...) {
      self->broke(base::currentExceptionText());
    }
    self->step();
  });
}

// The key exchange begins on the session alone, so that its first sends and reads touch no other
// connection; then the session joins the loop's event, whose polls carry the exchange on. It runs
// without blocking so that whatever the client sent is acknowledged as soon as it has been read:
// a client holds its next small packet back until the last one is acknowledged, and the
// receiver's usual delay of that acknowledgement would cost every connection about 40 ms.
void Conn::startHandshake() {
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
  channelCallbacks_.channel_write_wontblock_function = onWindowOpen;
  ssh_set_server_callbacks(session_, &serverCallbacks_);
  enter(State::Handshake, deadlineAfter(acceptedAt_, options_->handshakeTimeout));
  if (force_.load()) return;
  ssh_set_blocking(session_, 0);
  if (ssh_handle_key_exchange(session_) == SSH_ERROR) {
    force_.store(true);
    return;
  }
  if (ssh_event_add_session(loop_.event(), session_) != SSH_OK) {
    force_.store(true);
    return;
  }
  inEvent_ = true;
  std::weak_ptr<Conn> weak = weak_from_this();
  hook_ = loop_.afterPoll([weak] {
    if (auto c = weak.lock()) c->afterPoll();
  });
}

void Conn::afterPoll() {
  if (state_ == State::Over) return;
  if (!connected()) return step();
  if (state_ == State::Handshake) {
    const int quickAck = 1;
    ::setsockopt(ssh_get_fd(session_), IPPROTO_TCP, TCP_QUICKACK, &quickAck, sizeof quickAck);
    // The exchange is over once the keys are in use. A client may send its authentication and
    // channel requests right behind its last key exchange message (Dropbear does): libssh
    // handles them in the same read.
    if (ssh_get_cipher_in(session_) != nullptr) step();
    return;
  }
  if (windowWait_ && channel_ != nullptr && ssh_channel_window_size(channel_) > 0) step();
}

void Conn::step() noexcept {
  stepQueued_.store(false);
  if (state_ == State::Over) return;
  try {
    advance();
    return;
  } catch (...) {
    broke(base::currentExceptionText());
  }
  // Once broken, a connection that has no session yet goes at once; a session still gets its
  // grace to give the user's terminal back, unless the next step fails too.
  try {
    if (state_ == State::Handshake || state_ == State::Setup) return cleanup();
    advance();
  } catch (...) {
    cleanup();
  }
}

void Conn::advance() {
  State before;
  do {
    before = state_;
    const auto now = Clock::now();
    switch (state_) {
      case State::Handshake:
        if (force_.load() || !connected() || now >= deadline_) return cleanup();
        if (ssh_get_cipher_in(session_) == nullptr) return wakeAt(deadline_);
        handshookAt_ = now;
        {
          std::lock_guard lock(infoMutex_);
          const char* banner = ssh_get_clientbanner(session_);
          clientVersion_ = banner ? banner : "";
        }
        enter(State::Setup, deadlineAfter(handshookAt_, options_->setupTimeout));
        break;
      case State::Setup:
        if (started_.load()) {
          enter(State::Serve, Clock::time_point::max());
        } else if (force_.load() || remoteClosed_ || !connected() || now >= deadline_) {
          return cleanup();
        } else {
          return wakeAt(deadline_);
        }
        break;
      case State::Serve:
        serveStep(now);
        break;
      case State::Drain:
        drainStep(now);
        break;
      case State::Close:
        closeStep(now);
        break;
      case State::Over:
        return;
    }
  } while (state_ != before);
}

// The handler runs until it says it is done, or until the client leaves, a time-out passes or
// the server goes; then it is asked to stop (the session's context), and its end is awaited.
void Conn::serveStep(Clock::time_point now) {
  if (!handlerStarted_) {
    handlerStarted_ = true;
    runHandler();
  }
  const auto& o = *options_;
  const auto maxDeadline = deadlineAfter(acceptedAt_, o.maxTimeout);
  const auto idleDeadline = deadlineAfter(lastInput_, o.idleTimeout);
  if (!connected()) remoteClosed_ = true;
  const bool expired = force_.load() || remoteClosed_ ||
                       (o.maxTimeout.count() > 0 && now >= maxDeadline) ||
                       (o.idleTimeout.count() > 0 && now >= idleDeadline);
  if (expired) {
    cancel_();
    if (force_.load()) noteForced(now);
    // Output no longer matters once the client has gone, and stops mattering after the grace
    // once the server is going: a handler stuck on a full queue is released by the close.
    if (remoteClosed_ || (forcedAt_ && now >= *forcedAt_ + kForcedGrace)) out_.close();
  }
  if (!flushOutput()) remoteClosed_ = true;
  if (handlerDone_.load()) {
    return enter(State::Drain, now + (forcedAt_ ? kForcedGrace : kDrainTimeout));
  }
  auto wake = Clock::time_point::max();
  if (forcedAt_ && now < *forcedAt_ + kForcedGrace) wake = *forcedAt_ + kForcedGrace;
  if (o.maxTimeout.count() > 0 && now < maxDeadline) wake = std::min(wake, maxDeadline);
  if (o.idleTimeout.count() > 0 && now < idleDeadline) wake = std::min(wake, idleDeadline);
  if (wake != Clock::time_point::max()) wakeAt(wake);
}

// The handler's last output (a chat restoring the user's terminal) goes out before the close.
void Conn::drainStep(Clock::time_point now) {
  if (force_.load()) noteForced(now);
  if (!connected()) remoteClosed_ = true;
  if (remoteClosed_ || out_.empty() || now >= deadline_ || !flushOutput() || out_.empty()) {
    return enter(State::Close, Clock::time_point::max());
  }
  wakeAt(deadline_);
}

// Exit status, EOF and close; then the client's own close, since disconnecting before it
// arrives would look like a dropped connection to the client. None of these waits: the session
// does not block, so each sends what it can and leaves the rest to the loop's polls.
void Conn::closeStep(Clock::time_point now) {
  if (!closeSent_) {
    closeSent_ = true;
    out_.close();
    if (!connected() || channel_ == nullptr) return cleanup();
    if (!remoteClosed_) {
      ssh_channel_request_send_exit_status(channel_, exitStatus_.load());
      ssh_channel_send_eof(channel_);
    }
    ssh_channel_close(channel_);
    deadline_ = now + (forcedAt_ ? kForcedGrace : kCloseTimeout);
  }
  if (force_.load()) noteForced(now);
  if (!connected()) return cleanup();
  if (now >= deadline_) return cleanup();
  if (!remoteClosed_) return wakeAt(deadline_);
  // What libssh still holds for the socket (the close itself) goes out before the disconnect.
  if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) {
    return wakeAt(std::min(deadline_, now + kFlushCheck));
  }
  cleanup();
}

void Conn::noteForced(Clock::time_point now) {
  if (!forcedAt_) forcedAt_ = now;
  deadline_ = std::min(deadline_, *forcedAt_ + kForcedGrace);
}

void Conn::enter(State next, Clock::time_point deadline) {
  state_ = next;
  deadline_ = deadline;
  if (forcedAt_ && next != State::Serve) deadline_ = std::min(deadline_, *forcedAt_ + kForcedGrace);
}

void Conn::wakeAt(Clock::time_point when) {
  if (timer_ != 0 && timerAt_ <= when) return;
  if (timer_ != 0) loop_.cancel(timer_);
  timerAt_ = when;
  std::weak_ptr<Conn> weak = weak_from_this();
  timer_ = loop_.at(when, [weak] {
    if (auto c = weak.lock()) {
      c->timer_ = 0;
      c->step();
    }
  });
}

// Whatever ended the connection, the handler is told to stop; then the session goes. The
// session leaves the loop's event first: nothing of it may be polled once it is freed.
void Conn::cleanup() {
  if (state_ == State::Over) return;
  state_ = State::Over;
  if (timer_ != 0) loop_.cancel(timer_);
  timer_ = 0;
  if (hook_ != 0) loop_.removeAfterPoll(hook_);
  hook_ = 0;
  try {
    cancel_();
  } catch (...) {
  }
  out_.close();
  if (terminal_) terminal_->closeInput();
  if (inEvent_) ssh_event_remove_session(loop_.event(), session_);
  inEvent_ = false;
  // Before the disconnect: ssh_disconnect frees every channel of the session itself.
  if (channel_ != nullptr) ssh_channel_free(channel_);
  channel_ = nullptr;
  if (connected()) ssh_disconnect(session_);
  ssh_free(session_);  // closes the socket
  session_ = nullptr;
  loop_.detached();
  if (hooks_.finished) {
    try {
      hooks_.finished(shared_from_this());
    } catch (...) {
    }
  }
}

bool Conn::connected() const {
  return session_ != nullptr && ssh_is_connected(session_) != 0 &&
         (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

// Never writes to a zero window: even a write that would wait polls the loop's event, and the
// window's adjustment (a callback, or the after-poll look) asks for the next step.
bool Conn::flushOutput() {
  windowWait_ = false;
  while (channel_ != nullptr && !remoteClosed_) {
    const std::uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) {
      windowWait_ = !out_.empty();
      return true;
    }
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

// Inside the shell or exec request's callback: the session counts (or is refused) at once; its
// handler starts at the next step.
void Conn::startSession() {
  startedAt_ = Clock::now();
  started_.store(true);
  lastInput_ = startedAt_;
  schedule();
  if (hooks_.sessionStarting && !hooks_.sessionStarting(*this)) {
    handlerStarted_ = true;
    handlerDone_.store(true);
    return;
  }
  sessionCounted_.store(true);
  Window window;
  {
    std::lock_guard lock(infoMutex_);
    if (pty_) window = pty_->window;
  }
  // Without descriptors of its own: the session's socket is then its only one, which is what
  // lets one process hold ten thousand sessions under the usual descriptor limits.
  terminal_ = std::make_unique<term::StreamTerminal>(
      [this](std::string_view bytes) { return Write(bytes); },
      term::WindowSize{window.width, window.height}, /*descriptors=*/false);
  // A UI program's loop serves many sessions: its frames go out without waiting, and it is told
  // when the queue, once full, has room again.
  terminal_->setWriteSome(
      [this](std::string_view bytes) { return out_.tryPush(OutputQueue::Stream::Stdout, bytes); });
  out_.setOnRoom([t = terminal_.get()] { t->roomAgain(); });
}

void Conn::runHandler() {
  const Handler& handler = options_->handler;
  if (!handler) {
    handlerDone_.store(true);
    return;
  }
  auto self = shared_from_this();
  try {
    handler(*this, [self] {
      self->handlerDone_.store(true);
      self->schedule();
    });
  } catch (const std::exception& e) {
    base::log::error("session handler failed", {{"error", e.what()}});
    handlerDone_.store(true);
  } catch (...) {
    base::log::error("session handler failed", {{"error", "unknown exception"}});
    handlerDone_.store(true);
  }
}

void Conn::broke(const char* what) noexcept {
  // The callbacks still queued in libssh may fail the same way: one line tells it.
  if (broken_.exchange(true)) return;
  try {
    base::log::error("connection dropped", {{"addr", remoteAddr_}, {"error", what}});
  } catch (...) {
  }
  force_.store(true);
  if (!forcedAt_) forcedAt_ = Clock::now();
}

}  // namespace telvor::sshserver
