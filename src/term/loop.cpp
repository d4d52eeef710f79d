/*
 * Runs one thread per Loop that sleeps in epoll_wait until a watched descriptor, a timer or its
 * own eventfd wakes it. Each pass calls the descriptor callbacks first, then onReady of the
 * clients marked since the last pass, then the due timers. markReady is the way in from other
 * threads: it fills the ready list under a mutex and writes to the eventfd. The watches and timers
 * have no lock, so they may be touched only on the loop's thread.
 */
#include "term/loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/loop_set.h"
#include "base/timer_queue.h"

namespace telvor::term {

struct Loop::Impl {
  int epoll = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<int> programs{0};

  // Marked from any thread. A set, not a queue: each client is in it at most once, so it holds at
  // most one entry per program of this loop.
  std::mutex readyMutex;
  std::vector<std::shared_ptr<Client>> ready;
  std::unordered_set<Client*> readySet;

  // The loop's thread only.
  std::unordered_map<int, std::shared_ptr<std::function<void(std::uint32_t)>>> watches;
  base::TimerQueue timers;

  void run() {
    // Process signals are the main thread's business (a terminating signal, a resize reaches the
    // program through its terminal's own descriptor).
    sigset_t all;
    ::sigfillset(&all);
    for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigdelset(&all, sync);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<epoll_event> events(64);
    std::vector<std::shared_ptr<Client>> clients;
    while (true) {
      const int timeout = timers.empty() ? -1 : timers.waitMillis(60000);
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake) {
          std::uint64_t v;
          // Reading sets the counter back to 0; otherwise the level-triggered wait would return at
          // once on every pass.
          [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
          continue;
        }
        const auto it = watches.find(fd);
        // An earlier callback in the same batch may have unwatched this descriptor.
        if (it == watches.end()) continue;
        auto fn = it->second;  // the callback may unwatch itself
        (*fn)(events[static_cast<std::size_t>(i)].events);
      }
      {
        std::lock_guard lock(readyMutex);
        // Swapped out so that onReady runs without the lock. A client marked again meanwhile goes
        // into the fresh list and has its turn in the next pass.
        clients.swap(ready);
        readySet.clear();
      }
      for (auto& c : clients) c->onReady();
      clients.clear();
      timers.runDue();
    }
  }
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}

base::Result<Loop*> Loop::start() {
  std::unique_ptr<Loop> loop(new Loop());
  Impl& impl = *loop->impl_;
  const auto release = [&impl] {
    if (impl.wake >= 0) ::close(impl.wake);
    if (impl.epoll >= 0) ::close(impl.epoll);
  };
  impl.epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl.wake;
  if (impl.epoll < 0 || impl.wake < 0 ||
      ::epoll_ctl(impl.epoll, EPOLL_CTL_ADD, impl.wake, &ev) != 0) {
    // The close() calls in release may overwrite errno.
    const int saved = errno;
    release();
    return base::fail(base::errorf("cannot start an event loop: {}", std::strerror(saved)));
  }
  try {
    // The thread needs both descriptors, so it starts last; its bare pointer stays good because a
    // started Loop is not destroyed.
    impl.thread = std::thread([p = &impl] { p->run(); });
  } catch (const std::system_error& e) {
    release();
    return base::fail(base::errorf("cannot start an event loop: {}", e.code().message()));
  }
  return loop.release();
}

// The shared loops live as long as the process; a Loop is never destroyed.
Loop::~Loop() = default;

base::LoopSet<Loop>& Loop::shared() {
  static auto* set = new base::LoopSet<Loop>(
      [](const Loop& l) { return static_cast<std::size_t>(l.impl_->programs.load()); }, start);
  return *set;
}

base::Result<Loop*> Loop::pick() {
  return shared().pick();
}

std::size_t Loop::started() {
  return shared().size();
}

void Loop::markReady(std::shared_ptr<Client> client) {
  {
    std::lock_guard lock(impl_->readyMutex);
    // Already listed: the first marking sees to the wake-up.
    if (!impl_->readySet.insert(client.get()).second) return;
    impl_->ready.push_back(std::move(client));
  }
  const std::uint64_t one = 1;
  // The result can be ignored: when the counter is too full to add to, the eventfd is already
  // readable.
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
}

bool Loop::watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn) {
  if (fd < 0) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // ADD fails on a descriptor already in the set, hence MOD. The map changes only after the kernel
  // agrees, so a failure keeps the earlier callback.
  const bool known = impl_->watches.count(fd) > 0;
  if (::epoll_ctl(impl_->epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  // A new shared_ptr rather than an assignment into the old one, as the callback now running may
  // be the one replaced.
  impl_->watches[fd] = std::make_shared<std::function<void(std::uint32_t)>>(std::move(fn));
  return true;
}

void Loop::unwatch(int fd) {
  if (impl_->watches.erase(fd) == 0) return;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

std::uint64_t Loop::at(Clock::time_point when, std::function<void()> fn) {
  return impl_->timers.at(when, std::move(fn));
}

void Loop::cancel(std::uint64_t timer) {
  impl_->timers.cancel(timer);
}

void Loop::attached() {
  // Atomic, because pick reads the count from other threads.
  ++impl_->programs;
}
void Loop::detached() {
  --impl_->programs;
}

}  // namespace telvor::term
