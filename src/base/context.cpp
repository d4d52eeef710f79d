#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace telvor::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's cancellation flowing into this context; destroyed with it.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // The parent is kept alive so that its deadline and cancellation stay meaningful.
  std::shared_ptr<State> parent;
};

bool Context::cancelled() const { return state_->source.stop_requested(); }
bool Context::deadlineExceeded() const { return state_->deadline && Clock::now() >= *state_->deadline; }
std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }
std::stop_token Context::token() const { return state_->source.get_token(); }

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::optional<Error> Context::err() const {
  // Cancellation is tested first, so a context that is both cancelled and past its deadline
  // reports the cancellation.
  if (cancelled()) return Error::make<CanceledError>();
  if (deadlineExceeded()) return Error::make<DeadlineExceededError>();
  return std::nullopt;
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(fn));
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.state_->deadline;
  state->parent = parent.state_;
  // Both lambdas capture a copy of the source, not the state: a state captured by its own
  // parentLink would keep itself alive forever.
  std::stop_source source = state->source;
  // If the parent is already cancelled, the callback runs during this construction and the child
  // starts out cancelled.
  state->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.token(), [source]() mutable { source.request_stop(); });
  return {Context(std::move(state)), [source]() mutable { source.request_stop(); }};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& own = ctx.state_->deadline;
  // The earlier time wins: with an inherited deadline 10 s away, asking for 30 s keeps 10 s, and
  // asking for 5 s gives 5 s.
  if (!own || deadline < *own) own = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

namespace {

// The write end of the self-pipe that signal handlers report to. A signal handler may only do
// async-signal-safe work, so it writes the signal number and nothing else.
std::atomic<int> signalPipeWrite{-1};

extern "C" void forwardSignal(int signo) {
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = signalPipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalScope::Impl {
  int pipeRead = -1;
  int pipeWrite = -1;
  int stopFd = -1;
  std::vector<std::pair<int, struct sigaction>> previous;
  CancelFunc cancel;
  std::thread watcher;
};

// The watcher turns the bytes the handler writes into a cancellation, outside the handler.
void SignalScope::watchSignals(Impl& impl) {
  pollfd fds[2] = {{impl.pipeRead, POLLIN, 0}, {impl.stopFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    unsigned char byte = 0;
    if (::read(impl.pipeRead, &byte, 1) == 1) impl.cancel();
  }
}

SignalScope::SignalScope(const Context& parent, std::initializer_list<int> signals)
    : impl_(std::make_unique<Impl>()), context_(Context::background()) {
  auto [ctx, cancel] = withCancel(parent);
  context_ = ctx;
  impl_->cancel = cancel;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals keep their default effect
  impl_->pipeRead = fds[0];
  impl_->pipeWrite = fds[1];
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  signalPipeWrite.store(impl_->pipeWrite);

  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(signo, &action, &old) == 0) impl_->previous.emplace_back(signo, old);
  }

  Impl* impl = impl_.get();
  try {
    impl_->watcher = std::thread([impl] { watchSignals(*impl); });
  } catch (const std::system_error&) {
    // Out of threads: with nobody to turn them into a cancellation, the signals keep their
    // default effect rather than being swallowed.
    for (auto& [signo, old] : impl_->previous) ::sigaction(signo, &old, nullptr);
    impl_->previous.clear();
    signalPipeWrite.store(-1);
  }
}

SignalScope::~SignalScope() {
  // The old dispositions return first, so no new signal enters the handler while the watcher is
  // stopped; the descriptors are closed only after the join, because the watcher polls them.
  for (auto& [signo, old] : impl_->previous) ::sigaction(signo, &old, nullptr);
  signalPipeWrite.store(-1);
  if (impl_->watcher.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->stopFd, &one, sizeof one);
    impl_->watcher.join();
  }
  for (int fd : {impl_->pipeRead, impl_->pipeWrite, impl_->stopFd}) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->cancel) impl_->cancel();
}

}  // namespace telvor::base
