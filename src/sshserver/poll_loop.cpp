#include "sshserver/poll_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sshserver/fd.h"

namespace telvor::sshserver {

namespace {

std::size_t maxLoops() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// Process signals belong to the command's own thread; a poll interrupted by one would look like a
// broken connection.
void blockSignals() {
  sigset_t all;
  ::sigfillset(&all);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigdelset(&all, sync);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

int onWake(socket_t fd, int, void*) {
  drainEventFd(fd);
  return 0;
}

}  // namespace

struct PollLoop::Impl {
  ssh_event event = nullptr;
  Fd wake;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  std::atomic<int> conns{0};

  std::mutex tasksMutex;
  std::vector<std::function<void()>> tasks;

  // The loop's thread only.
  struct Timer {
    Clock::time_point when;
    std::uint64_t id;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : id > o.id; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::unordered_map<std::uint64_t, std::function<void()>> timerFns;
  std::uint64_t nextTimer = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t nextHook = 1;

  ~Impl() {
    if (event != nullptr) ssh_event_free(event);
  }

  int timeout() {
    {
      std::lock_guard lock(tasksMutex);
      if (!tasks.empty()) return 0;
    }
    if (timers.empty()) return 60000;
    const auto left = timers.top().when - Clock::now();
    return static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 60000));
  }

  void runTasks(std::vector<std::function<void()>>& batch) {
    {
      std::lock_guard lock(tasksMutex);
      batch.swap(tasks);
    }
    for (auto& fn : batch) fn();
    batch.clear();
  }

  void runTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().when <= now) {
      const std::uint64_t id = timers.top().id;
      timers.pop();
      const auto it = timerFns.find(id);
      if (it == timerFns.end()) continue;  // cancelled
      auto fn = std::move(it->second);
      timerFns.erase(it);
      fn();
    }
  }

  void runHooks() {
    // A hook may remove itself or others.
    std::vector<std::uint64_t> ids;
    ids.reserve(hooks.size());
    for (const auto& [id, fn] : hooks) ids.push_back(id);
    for (auto id : ids) {
      const auto it = hooks.find(id);
      if (it == hooks.end()) continue;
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
      runTimers();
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
    impl.thread = std::thread([p = &impl] { p->run(); });
  } catch (const std::system_error& e) {
    return base::fail(base::errorf("cannot start an SSH loop: {}", e.code().message()));
  }
  return loop.release();
}

// The shared loops live as long as the process; a PollLoop is never destroyed.
PollLoop::~PollLoop() = default;

namespace {
std::mutex gLoopsMutex;
std::vector<PollLoop*>& loops() {
  static auto* all = new std::vector<PollLoop*>();
  return *all;
}
}  // namespace

base::Result<PollLoop*> PollLoop::pick() {
  std::lock_guard lock(gLoopsMutex);
  auto& all = loops();
  PollLoop* best = nullptr;
  for (PollLoop* l : all) {
    if (best == nullptr || l->impl_->conns.load() < best->impl_->conns.load()) best = l;
  }
  if (best != nullptr && (best->impl_->conns.load() == 0 || all.size() >= maxLoops())) {
    return best;
  }
  auto started = start();
  if (!started) {
    if (best != nullptr) return best;
    return started;
  }
  all.push_back(*started);
  return *started;
}

std::size_t PollLoop::started() {
  std::lock_guard lock(gLoopsMutex);
  return loops().size();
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
  const std::uint64_t id = impl_->nextTimer++;
  impl_->timers.push(Impl::Timer{when, id});
  impl_->timerFns.emplace(id, std::move(fn));
  return id;
}

void PollLoop::cancel(std::uint64_t timer) {
  impl_->timerFns.erase(timer);
}

std::uint64_t PollLoop::afterPoll(std::function<void()> fn) {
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
