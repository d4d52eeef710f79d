/*
 * Puts a terminal behind two back ends, a real tty and a byte stream fed by its owner, and turns
 * whatever happens to either into something a loop can wait for. On the tty, signal handlers pass
 * signal numbers through a pipe that takeEvents() later empties; the handlers reach their state
 * through file-level globals, which start() fills before installing them. On the stream, other
 * threads change the buffered state under a mutex and then signal it, through an eventfd or
 * through the waker and its pending bits.
 */
#include "term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace telvor::term {

namespace {

// State shared with the signal handlers of the one LocalTerminal that is active.
std::atomic<int> gPipeWrite{-1};
// True only while raw mode is in force. restore() and onFatalSignal() both take it with
// exchange(false), so just one of them resets the tty.
std::atomic<bool> gRaw{false};
struct termios gSaved {};
int gTtyFd = 0;
int gOutFd = 1;

constexpr int kEventSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction gOldEvent[sizeof(kEventSignals) / sizeof(int)];
struct sigaction gOldFatal[sizeof(kFatalSignals) / sizeof(int)];

// A fixed literal, so the fatal handler can write it without allocating or formatting.
constexpr char kEmergencyRestore[] =
    "\x1b[0m\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?1036r\x1b[?1039r\x1b[?1049l"
    "\x1b[?7h\x1b[?25h\r\n";

// Does no more than load the descriptor and write one byte, since it can interrupt any code. errno
// is put back because the interrupted code may be about to test it.
void onEventSignal(int sig) {
  const int saved = errno;
  const int fd = gPipeWrite.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void onFatalSignal(int sig) {
  if (gRaw.exchange(false)) {
    ::tcsetattr(gTtyFd, TCSANOW, &gSaved);
    [[maybe_unused]] auto n = ::write(gOutFd, kEmergencyRestore, sizeof(kEmergencyRestore) - 1);
  }
  // The earlier disposition must be back before raise(), or this handler would run again instead
  // of the signal taking its former effect.
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &gOldFatal[i], nullptr);
  }
  ::raise(sig);
}

// Continues after partial writes: if 4 of 10 bytes are taken, the next round offers the other 6.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // The five seconds apply to each wait, not to the whole call, so slow output that keeps
      // moving can still finish.
      if (::poll(&p, 1, 5000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reading resets the counter to zero. The eventfds here are non-blocking, so an already drained
// one fails at once, as does the -1 of a terminal without descriptors.
void drainEventFd(int fd) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

void signalEventFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

// LocalTerminal ---------------------------------------------------------------------------

LocalTerminal::LocalTerminal(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {
  if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
}

LocalTerminal::~LocalTerminal() {
  // Runs before the closes so that no handler still writes to the pipe once its descriptors are
  // gone.
  restore();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

base::Status LocalTerminal::start() {
  // A second pass would save the raw mode as the original and record these handlers as the old
  // ones.
  if (started_) return {};
  if (!::isatty(inFd_)) return base::fail(base::newError("input is not a terminal"));
  if (pipe_[0] < 0) return base::fail(base::newError("could not create the signal pipe"));
  struct termios saved {};
  if (::tcgetattr(inFd_, &saved) != 0)
    return base::fail(base::errorf("could not read the terminal mode: {}", std::strerror(errno)));
  struct termios raw = saved;
  // With ISIG off Ctrl+C arrives as a byte, with ICRNL off Enter stays a carriage return, and with
  // OPOST off a written newline gets no carriage return added.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  gSaved = saved;
  gTtyFd = inFd_;
  gOutFd = outFd_;
  gPipeWrite.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onEventSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kEventSignals); ++i)
    ::sigaction(kEventSignals[i], &sa, &gOldEvent[i]);
  struct sigaction fatal {};
  fatal.sa_handler = onFatalSignal;
  sigemptyset(&fatal.sa_mask);
  // SA_NODEFER keeps the signal unblocked inside its handler, so the raise() there is delivered at
  // once.
  fatal.sa_flags = SA_NODEFER;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &fatal, &gOldFatal[i]);

  if (::tcsetattr(inFd_, TCSAFLUSH, &raw) != 0) {
    const int err = errno;
    // Lets restore() get past its early return. gRaw is still false, so it puts back the handlers
    // and leaves the tty alone; errno was copied first because those calls may change it.
    started_ = true;
    restore();
    return base::fail(base::errorf("could not enter raw mode: {}", std::strerror(err)));
  }
  gRaw.store(true);
  started_ = true;
  return {};
}

void LocalTerminal::restore() {
  if (!started_) return;
  started_ = false;
  if (gRaw.exchange(false)) ::tcsetattr(inFd_, TCSAFLUSH, &gSaved);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &gOldFatal[i], nullptr);
  for (std::size_t i = 0; i < std::size(kEventSignals); ++i)
    ::sigaction(kEventSignals[i], &gOldEvent[i], nullptr);
  // Cleared last, once the event handlers that read it have been replaced.
  gPipeWrite.store(-1);
}

long LocalTerminal::read(char* buf, std::size_t size) {
  while (true) {
    const auto n = ::read(inFd_, buf, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return 0;  // the terminal is gone
  }
}

// Reads until the non-blocking pipe is empty. Repeated resizes merge and the first terminating
// signal wins: SIGWINCH, SIGTERM, SIGINT give resized = true and signal = SIGTERM.
TerminalEvents LocalTerminal::takeEvents() {
  TerminalEvents ev;
  unsigned char buf[64];
  while (true) {
    const auto n = ::read(pipe_[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGWINCH) {
        ev.resized = true;
      } else if (ev.signal == 0) {
        ev.signal = buf[i];
      }
    }
  }
  return ev;
}

WindowSize LocalTerminal::size() {
  struct winsize ws {};
  if (::ioctl(outFd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(inFd_, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

bool LocalTerminal::write(std::string_view bytes) {
  return writeAll(outFd_, bytes);
}

// StreamTerminal --------------------------------------------------------------------------

StreamTerminal::StreamTerminal(WriteFn write, WindowSize initial, bool descriptors)
    : descriptors_(descriptors), write_(std::move(write)), size_(initial) {
  if (!descriptors_) return;
  inputEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  resizeEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StreamTerminal::~StreamTerminal() {
  if (inputEvent_ >= 0) ::close(inputEvent_);
  if (resizeEvent_ >= 0) ::close(resizeEvent_);
  if (roomEvent_ >= 0) ::close(roomEvent_);
}

bool StreamTerminal::setWaker(std::function<void()> wake) {
  if (descriptors_) return false;
  std::lock_guard lock(mutex_);
  waker_ = std::move(wake);
  return true;
}

unsigned StreamTerminal::takeWakes() {
  std::lock_guard lock(mutex_);
  return std::exchange(wakes_, 0u);
}

// The waker runs with mutex_ held, so it must not call back into a method that locks it, such as
// takeWakes() or read(). Callers release their own lock first for the same reason.
void StreamTerminal::signal(unsigned what, int fd) {
  if (descriptors_) return signalEventFd(fd);
  std::lock_guard lock(mutex_);
  wakes_ |= what;
  if (waker_) waker_();
}

void StreamTerminal::setWriteSome(WriteSomeFn fn) {
  if (roomEvent_ < 0 && descriptors_) roomEvent_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  writeSome_ = std::move(fn);
}

void StreamTerminal::roomAgain() {
  signal(WakeRoom, roomEvent_);
}

long StreamTerminal::writeSome(std::string_view bytes) {
  if (!writeSome_) return write(bytes) ? static_cast<long>(bytes.size()) : -1;
  // Taken before the attempt: room made after it signals again.
  if (descriptors_) {
    drainEventFd(roomEvent_);
  } else {
    std::lock_guard lock(mutex_);
    wakes_ &= ~static_cast<unsigned>(WakeRoom);
  }
  return writeSome_(bytes);
}

void StreamTerminal::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // Bytes fed after closeInput() are dropped.
    if (closed_) return;
    input_.append(bytes);
  }
  signal(WakeInput, inputEvent_);
}

void StreamTerminal::closeInput() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  signal(WakeInput, inputEvent_);
}

void StreamTerminal::resize(WindowSize size) {
  {
    std::lock_guard lock(mutex_);
    size_ = size;
    resized_ = true;
  }
  signal(WakeEvents, resizeEvent_);
}

long StreamTerminal::read(char* buf, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (input_.empty()) {
    drainEventFd(inputEvent_);
    return closed_ ? 0 : -1;
  }
  const std::size_t n = std::min(size, input_.size());
  std::memcpy(buf, input_.data(), n);
  input_.erase(0, n);
  // At the end of input the event is left set, so the loop comes back for the read that returns 0.
  if (input_.empty() && !closed_) drainEventFd(inputEvent_);
  // What is left is read at the program's next turn, as a descriptor still readable would be.
  if (!descriptors_ && (!input_.empty() || closed_)) {
    wakes_ |= WakeInput;
    if (waker_) waker_();
  }
  return static_cast<long>(n);
}

TerminalEvents StreamTerminal::takeEvents() {
  std::lock_guard lock(mutex_);
  // resize() signals after releasing the lock, so its event may come once the flag is already
  // taken; that wake then finds resized false.
  drainEventFd(resizeEvent_);
  TerminalEvents ev;
  ev.resized = resized_;
  resized_ = false;
  return ev;
}

WindowSize StreamTerminal::size() {
  std::lock_guard lock(mutex_);
  return size_;
}

bool StreamTerminal::write(std::string_view bytes) {
  return write_ ? write_(bytes) : false;
}

}  // namespace telvor::term
