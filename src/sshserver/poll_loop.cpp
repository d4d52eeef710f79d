/*
 * Runs libssh polling on dedicated threads, with everything else done between polls. Each round
 * polls the event, then runs the hooks, the posted tasks and the due timers, in that order. Other
 * threads get work in through post, which fills a mutex-guarded list and signals an eventfd that
 * is itself part of the event; timers and hooks have no lock and rely on being touched by the
 * loop's thread alone. New connections are spread by the count that attached and detached keep.
 */
#include "sshserver/poll_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/loop_set.h"
#include "base/timer_queue.h"
#include "sshserver/fd.h"

namespace telvor::sshserver {

namespace {

// Process signals belong to the command's own thread; a poll interrupted by one would look like a
// broken connection.
void blockSignals() {
  sigset_t all;
  ::sigfillset(&all);
  // These are raised by a fault in the thread itself, and blocking them would leave the outcome
  // undefined.
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigdelset(&all, sync);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Without draining, the eventfd would stay readable and every later poll would return at once.
int onWake(socket_t fd, int, void*) {
  drainEventFd(fd);
  return 0;
}

}  // namespace

struct PollLoop::Impl {
  ssh_event event = nullptr;
  Fd wake;
  std::thread thread;
  // Until run() stores the real id this matches no thread, so an early post still signals the
  // eventfd.
  std::atomic<std::thread::id> threadId{};
  std::atomic<int> conns{0};

  std::mutex tasksMutex;
  std::vector<std::function<void()>> tasks;

  // The loop's thread only.
  base::TimerQueue timers;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;

  ~Impl() {
    if (event != nullptr) ssh_event_free(event);
  }

  // Zero when tasks are queued: a post from the loop's own thread sends no signal, so sleeping
  // here would leave its task lying.
  int timeout() {
    {
      std::lock_guard lock(tasksMutex);
      if (!tasks.empty()) return 0;
    }
    return timers.waitMillis(60000);
  }

  void runTasks(std::vector<std::function<void()>>& batch) {
    {
      std::lock_guard lock(tasksMutex);
      // The tasks run from the swapped-out batch without the lock, so they may post again; what
      // they post waits for the next round.
      batch.swap(tasks);
    }
    for (auto& fn : batch) fn();
    batch.clear();
  }

  void runHooks() {
    // A hook may remove itself or others.
    std::vector<std::uint64_t> ids;
    ids.reserve(hooks.size());
    for (const auto& [id, fn] : hooks) ids.push_back(id);
    for (auto id : ids) {
      // Looked up again by id because an earlier hook of this round may have removed it.
      const auto it = hooks.find(id);
      if (it == hooks.end()) continue;
      // A copy, so that a hook removing itself does not destroy the function being run.
      auto fn = it->second;
      fn();
    }
  }

  void run() {
    blockSignals();
    threadId.store(std::this_thread::get_id());
    std::vector<std::function<void()>> batch;
    while (true) {
      (void)ssh_event_dopoll(event, timeout());
      runHooks();
      runTasks(batch);
      timers.runDue();
    }
  }
};

PollLoop::PollLoop() : impl_(std::make_unique<Impl>()) {}

base::Result<PollLoop*> PollLoop::start() {
  std::unique_ptr<PollLoop> loop(new PollLoop());
  Impl& impl = *loop->impl_;
  impl.wake = newEventFd();
  if (!impl.wake) return base::fail(base::newError("cannot start an SSH loop: out of descriptors"));
  impl.event = ssh_event_new();
  if (impl.event == nullptr ||
      ssh_event_add_fd(impl.event, impl.wake.get(), POLLIN, onWake, nullptr) != SSH_OK) {
    return base::fail(base::newError("cannot start an SSH loop: out of memory"));
  }
  try {
    // Started last, once nothing else can fail: the returns above drop a loop that has no thread
    // yet.
    impl.thread = std::thread([p = &impl] { p->run(); });
  } catch (const std::system_error& e) {
    return base::fail(base::errorf("cannot start an SSH loop: {}", e.code().message()));
  }
  return loop.release();
}

// The shared loops live as long as the process; a PollLoop is never destroyed.
PollLoop::~PollLoop() = default;

base::LoopSet<PollLoop>& PollLoop::shared() {
  // Allocated and never freed, so it outlives static destruction while loop threads are still
  // running.
  static auto* set = new base::LoopSet<PollLoop>(
      [](const PollLoop& l) { return static_cast<std::size_t>(l.impl_->conns.load()); }, start);
  return *set;
}

base::Result<PollLoop*> PollLoop::pick() {
  return shared().pick();
}

std::size_t PollLoop::started() {
  return shared().size();
}

ssh_event PollLoop::event() const {
  return impl_->event;
}

void PollLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->tasksMutex);
    impl_->tasks.push_back(std::move(fn));
  }
  // The loop's own thread looks at its tasks before it polls again.
  if (std::this_thread::get_id() != impl_->threadId.load()) signalEventFd(impl_->wake.get());
}

std::uint64_t PollLoop::at(Clock::time_point when, std::function<void()> fn) {
  return impl_->timers.at(when, std::move(fn));
}

void PollLoop::cancel(std::uint64_t timer) {
  impl_->timers.cancel(timer);
}

std::uint64_t PollLoop::afterPoll(std::function<void()> fn) {
  // Ids start at 1 and are not reused, so removing a hook twice does nothing.
  const std::uint64_t id = impl_->nextHook++;
  impl_->hooks.emplace(id, std::move(fn));
  return id;
}

void PollLoop::removeAfterPoll(std::uint64_t id) {
  impl_->hooks.erase(id);
}

void PollLoop::attached() {
  ++impl_->conns;
}
void PollLoop::detached() {
  --impl_->conns;
}

}  // namespace telvor::sshserver
