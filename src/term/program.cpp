#include "term/program.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "term/probe.h"

namespace telvor::term {

std::string ProgramSignalError::message() const {
  const char* name = ::strsignal(signal_);
  return fmt::format("program ended by signal: {}", name ? name : std::to_string(signal_));
}

namespace {

using Clock = std::chrono::steady_clock;

// Internal messages of the program itself.
struct TerminalResizedMsg {
  WindowSize size;
};
struct SignalMsg {
  int signal = 0;
};
struct CommandFailedMsg {
  std::string what;
};

// Where every source of messages posts; outlives the program for commands left behind.
struct Mailbox {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Msg> queue;
  bool closed = false;
  bool killed = false;
  bool frameReady = true;
  // What the start-up probe found, once it is over (answered or timed out).
  std::optional<TerminalTraits> probed;

  void post(Msg msg) {
    if (msg.empty()) return;
    {
      std::lock_guard lock(m);
      if (closed) return;
      queue.push_back(std::move(msg));
    }
    cv.notify_one();
  }
  void postAll(std::vector<Msg>& msgs) {
    if (msgs.empty()) return;
    {
      std::lock_guard lock(m);
      if (!closed) {
        for (auto& msg : msgs) queue.push_back(std::move(msg));
      }
    }
    msgs.clear();
    cv.notify_one();
  }
  void setProbed(TerminalTraits traits) {
    {
      std::lock_guard lock(m);
      if (probed) return;
      probed = std::move(traits);
    }
    cv.notify_all();
  }
  void setFrameReady() {
    {
      std::lock_guard lock(m);
      frameReady = true;
    }
    cv.notify_one();
  }
};

// A thread pool that grows while every worker is busy, so blocking commands never starve each
// other (up to kMaxThreads). Workers are detached: a program that ends does not wait for a
// command that ignores its stop token longer than the grace period.
struct Pool {
  static constexpr int kMaxThreads = 64;
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable finished;
  std::deque<std::function<void()>> tasks;
  int idle = 0;
  int threads = 0;
  bool stopping = false;
  std::stop_source stop;

  static void submit(const std::shared_ptr<Pool>& pool, std::function<void()> task) {
    std::unique_lock lock(pool->m);
    if (pool->stopping) return;
    pool->tasks.push_back(std::move(task));
    // Every queued task needs a worker of its own: idle workers may not have woken yet.
    if (static_cast<int>(pool->tasks.size()) > pool->idle && pool->threads < kMaxThreads) {
      ++pool->threads;
      lock.unlock();
      try {
        std::thread([pool] { work(pool); }).detach();
      } catch (...) {
        // Out of threads: a worker already running takes the task when it is free; with none,
        // the command cannot run and the failure is the caller's.
        lock.lock();
        --pool->threads;
        if (pool->threads == 0) {
          pool->tasks.pop_back();
          throw;
        }
        lock.unlock();
        pool->cv.notify_one();
      }
    } else {
      lock.unlock();
      pool->cv.notify_one();
    }
  }

  static void work(const std::shared_ptr<Pool>& pool) {
    std::unique_lock lock(pool->m);
    while (true) {
      ++pool->idle;
      pool->cv.wait(lock, [&] { return pool->stopping || !pool->tasks.empty(); });
      --pool->idle;
      if (pool->stopping) break;
      auto task = std::move(pool->tasks.front());
      pool->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --pool->threads;
    pool->finished.notify_all();
  }

  void shutdown(std::chrono::milliseconds grace) {
    std::unique_lock lock(m);
    stopping = true;
    stop.request_stop();
    tasks.clear();
    cv.notify_all();
    finished.wait_for(lock, grace, [&] { return threads == 0; });
  }
};

// One thread that fires timers in order.
class TimerQueue {
 public:
  explicit TimerQueue(std::shared_ptr<Mailbox> mailbox)
      : mailbox_(std::move(mailbox)), thread_([this] { loop(); }) {}
  ~TimerQueue() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void add(Clock::time_point when, std::function<Msg(Clock::time_point)> fn) {
    {
      std::lock_guard lock(m_);
      timers_.push(Timer{when, seq_++, std::move(fn)});
    }
    cv_.notify_one();
  }

  // Exceptions of a timer function end the program like those of commands.
  std::optional<std::string> failure;

 private:
  struct Timer {
    Clock::time_point when;
    std::uint64_t seq;
    std::function<Msg(Clock::time_point)> fn;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void loop() {
    std::unique_lock lock(m_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = timers_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(const_cast<Timer&>(timers_.top()).fn);
      timers_.pop();
      lock.unlock();
      Msg msg;
      try {
        if (fn) msg = fn(when);
      } catch (const std::exception& e) {
        msg = CommandFailedMsg{e.what()};
      } catch (...) {
        msg = CommandFailedMsg{"unknown exception"};
      }
      mailbox_->post(std::move(msg));
      lock.lock();
    }
  }

  std::shared_ptr<Mailbox> mailbox_;
  std::mutex m_;
  std::condition_variable cv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// What the update thread wants on screen; the writer thread reconciles the terminal with it.
struct Screen {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> frame;
  bool alt = false;
  MouseMode mouse = MouseMode::None;
  WindowSize size;
  bool clear = false;
  bool changed = false;
  bool stop = false;
  std::string probe;                             // queries to write once, after the first frame
  std::optional<style::ClusterWidth> cellWidth;  // measured widths for the renderer
};

}  // namespace

struct Program::Impl {
  Model& model;
  TerminalIO& io;
  ProgramOptions options;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  Screen screen;
  int wakeFd = -1;
  bool ran = false;
  // Fed on the input thread only, once run() has written its queries.
  std::optional<TerminalProbe> probe;

  Impl(Model& m, TerminalIO& t, ProgramOptions o) : model(m), io(t), options(o) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void schedule(Cmd cmd) {
    if (!cmd) return;
    auto box = mailbox;
    auto token = pool->stop.get_token();
    Pool::submit(pool, [cmd = std::move(cmd), box, token] {
      Msg msg;
      try {
        msg = cmd(token);
      } catch (const std::exception& e) {
        msg = CommandFailedMsg{e.what()};
      } catch (...) {
        msg = CommandFailedMsg{"unknown exception"};
      }
      box->post(std::move(msg));
    });
  }

  void scheduleSequence(std::vector<Cmd> cmds) {
    auto box = mailbox;
    auto token = pool->stop.get_token();
    Pool::submit(pool, [cmds = std::move(cmds), box, token] {
      for (const auto& cmd : cmds) {
        if (token.stop_requested()) return;
        Msg msg;
        try {
          msg = cmd(token);
        } catch (const std::exception& e) {
          msg = CommandFailedMsg{e.what()};
        }
        box->post(std::move(msg));
      }
    });
  }

  template <typename Fn>
  void changeScreen(Fn&& fn) {
    {
      std::lock_guard lock(screen.m);
      fn(screen);
      screen.changed = true;
    }
    screen.cv.notify_one();
  }

  void writerLoop() {
    Renderer r;
    r.setClusterWidth(options.cellWidth);
    std::string view;
    bool outputOk = true;
    auto write = [&](const std::string& bytes) {
      if (outputOk && !bytes.empty()) outputOk = io.write(bytes);
    };
    // Alt+key as ESC and the key in xterm, asked before the alternate screen is entered (st
    // takes the request's save for a cursor save) and given back before it is left.
    write(std::string(kEscapePrefixedMeta) + r.start());
    const auto interval = std::chrono::microseconds(1000000 / std::max(1, options.fps));
    while (true) {
      std::unique_lock lock(screen.m);
      screen.cv.wait(lock, [&] { return screen.stop || screen.frame || screen.changed; });
      std::optional<std::string> frame = std::move(screen.frame);
      screen.frame.reset();
      const bool alt = screen.alt;
      const MouseMode mouse = screen.mouse;
      const WindowSize size = screen.size;
      const bool clear = screen.clear;
      const bool stop = screen.stop;
      std::string probeQueries = std::move(screen.probe);
      screen.probe.clear();
      std::optional<style::ClusterWidth> cellWidth = std::move(screen.cellWidth);
      screen.cellWidth.reset();
      screen.clear = false;
      screen.changed = false;
      lock.unlock();

      std::string out;
      const bool wasAlt = r.altScreen();
      const int oldW = r.width(), oldH = r.height();
      r.setSize(size.width, size.height);
      if (alt != wasAlt) out += alt ? r.enterAltScreen() : r.exitAltScreen();
      out += r.setMouse(mouse);
      if (clear) r.repaint();
      if (cellWidth) r.setClusterWidth(std::move(*cellWidth));
      if (frame) view = std::move(*frame);
      if (frame || alt != wasAlt || clear || cellWidth || oldW != size.width || oldH != size.height)
        out += r.frame(view);
      // After the screen the program draws on was entered and cleared, before its first frame.
      out += probeQueries;
      write(out);
      if (stop) {
        write(std::string(kRestoreMetaKeys) + r.finish());
        return;
      }
      if (frame) {
        lock.lock();
        screen.cv.wait_until(lock, Clock::now() + interval, [&] { return screen.stop; });
        lock.unlock();
        mailbox->setFrameReady();
      }
    }
  }

  void inputLoop() {
    readInput();
    // However the input ended, a start that waits for the probe goes on.
    if (probe) mailbox->setProbed(probe->traits());
  }

  void readInput() {
    KeyDecoder decoder;
    std::vector<Msg> out;
    std::string buf(64 * 1024, '\0');
    bool inputOpen = true;
    // Input passes the probe first until the terminal's last answer to it arrived (filtering);
    // the start waits for the answers until then or the time-out (measuring).
    bool filtering = probe.has_value();
    bool measuring = filtering;
    const auto probeDeadline = Clock::now() + options.probeTimeout;
    auto lastInput = Clock::now();
    const auto endMeasuring = [&] {
      if (!measuring) return;
      measuring = false;
      probe->expire();
      mailbox->setProbed(probe->traits());
    };
    const auto decode = [&](std::string_view bytes) {
      if (!filtering) {
        decoder.feed(bytes, out);
        return;
      }
      TerminalProbe::Fed fed = probe->feed(bytes);
      if (!fed.input.empty()) decoder.feed(fed.input, out);
      if (fed.complete) {
        endMeasuring();
        filtering = false;
      }
    };
    while (true) {
      if (measuring && Clock::now() >= probeDeadline) endMeasuring();
      pollfd fds[3];
      fds[0] = {wakeFd, POLLIN, 0};
      fds[1] = {inputOpen ? io.inputFd() : -1, POLLIN, 0};
      fds[2] = {io.eventFd(), POLLIN, 0};
      std::optional<Clock::time_point> wakeAt;
      if (decoder.needsFlush() || (filtering && probe->pending()))
        wakeAt = lastInput + options.escTimeout;
      if (measuring) wakeAt = wakeAt ? std::min(*wakeAt, probeDeadline) : probeDeadline;
      int timeout = -1;
      if (wakeAt) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left));
      }
      const int n = ::poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (n == 0) {
        if (Clock::now() >= lastInput + options.escTimeout) {
          if (filtering) decoder.feed(probe->flush(), out);
          decoder.flush(out);
        }
        mailbox->postAll(out);
        continue;
      }
      if (fds[2].revents & POLLIN) {
        const TerminalEvents ev = io.takeEvents();
        if (ev.resized) mailbox->post(TerminalResizedMsg{io.size()});
        if (ev.signal != 0) mailbox->post(SignalMsg{ev.signal});
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        // Read what is there; a paste arrives in many chunks and is decoded as they come.
        const long r = io.read(buf.data(), buf.size());
        if (r == 0 || (r < 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                       !(fds[1].revents & POLLIN))) {
          inputOpen = false;
          if (filtering) decoder.feed(probe->flush(), out);
          filtering = false;
          endMeasuring();
          decoder.flush(out);
        } else if (r > 0) {
          lastInput = Clock::now();
          decode(std::string_view(buf.data(), static_cast<std::size_t>(r)));
        }
        mailbox->postAll(out);
      }
    }
  }

  // Handles one message; false when the program is to end.
  bool handle(Msg& msg, bool& dirty, std::optional<base::Error>& failure) {
    if (msg.is<QuitMsg>()) return false;
    if (const auto* b = msg.msg_as<BatchMsg>()) {
      for (const auto& c : b->cmds) schedule(c);
      return true;
    }
    if (const auto* s = msg.msg_as<SequenceMsg>()) {
      scheduleSequence(s->cmds);
      return true;
    }
    if (const auto* t = msg.msg_as<TickRequestMsg>()) {
      timers->add(t->when, t->fn);
      return true;
    }
    if (const auto* r = msg.msg_as<TerminalResizedMsg>()) {
      const WindowSize size = r->size;
      changeScreen([&](Screen& s) { s.size = size; });
      Msg sizeMsg = WindowSizeMsg{size.width, size.height};
      return handle(sizeMsg, dirty, failure);
    }
    if (msg.is<RequestWindowSizeMsg>()) {
      const WindowSize size = io.size();
      Msg sizeMsg = WindowSizeMsg{size.width, size.height};
      return handle(sizeMsg, dirty, failure);
    }
    if (const auto* s = msg.msg_as<SignalMsg>()) {
      failure = base::Error::make<ProgramSignalError>(s->signal);
      return false;
    }
    if (const auto* c = msg.msg_as<CommandFailedMsg>()) {
      failure = base::errorf("a command failed: {}", c->what);
      return false;
    }
    if (msg.is<EnterAltScreenMsg>()) {
      changeScreen([](Screen& s) { s.alt = true; });
      return true;
    }
    if (msg.is<ExitAltScreenMsg>()) {
      changeScreen([](Screen& s) { s.alt = false; });
      return true;
    }
    if (msg.is<EnableMouseCellMotionMsg>()) {
      changeScreen([](Screen& s) { s.mouse = MouseMode::CellMotion; });
      return true;
    }
    if (msg.is<EnableMouseAllMotionMsg>()) {
      changeScreen([](Screen& s) { s.mouse = MouseMode::AllMotion; });
      return true;
    }
    if (msg.is<DisableMouseMsg>()) {
      changeScreen([](Screen& s) { s.mouse = MouseMode::None; });
      return true;
    }
    if (msg.is<ClearScreenMsg>()) {
      changeScreen([](Screen& s) { s.clear = true; });
      return true;
    }
    schedule(model.Update(msg));
    dirty = true;
    return true;
  }

  std::unique_ptr<TimerQueue> timers;
};

Program::Program(Model& model, TerminalIO& io, ProgramOptions options)
    : impl_(std::make_unique<Impl>(model, io, options)) {}

Program::~Program() {
  if (impl_) {
    std::lock_guard lock(impl_->mailbox->m);
    impl_->mailbox->closed = true;
  }
}

void Program::Send(Msg msg) {
  impl_->mailbox->post(std::move(msg));
}

void Program::Quit() {
  impl_->mailbox->post(QuitMsg{});
}

void Program::Kill() {
  {
    std::lock_guard lock(impl_->mailbox->m);
    impl_->mailbox->killed = true;
  }
  impl_->mailbox->cv.notify_one();
}

base::Status Program::run() {
  Impl& p = *impl_;
  if (p.ran) return base::fail(base::newError("a program runs only once"));
  p.ran = true;
  if (p.wakeFd < 0) return base::fail(base::newError("could not create the wake-up descriptor"));
  if (auto started = p.io.start(); !started) return started;

  const WindowSize initial = p.io.size();
  std::string probeQueries;
  if (p.options.probeTerminal) {
    p.probe.emplace();
    probeQueries = p.probe->queries(initial, p.options.altScreen);
  }
  {
    std::lock_guard lock(p.screen.m);
    p.screen.alt = p.options.altScreen;
    p.screen.mouse = p.options.mouse;
    p.screen.size = initial;
    p.screen.probe = std::move(probeQueries);
    p.screen.changed = true;
  }
  // Any thread that cannot be had (a pids limit) ends the run with an error, after stopping
  // whatever was already started.
  std::thread writer;
  try {
    p.timers = std::make_unique<TimerQueue>(p.mailbox);
    writer = std::thread([&p] { p.writerLoop(); });
  } catch (const std::exception& e) {
    p.timers.reset();
    p.io.restore();
    return base::fail(base::errorf("could not start the program: {}", e.what()));
  }

  std::optional<base::Error> failure;
  bool killed = false;
  bool dirty = true;
  auto runModel = [&](auto&& fn) -> bool {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      failure = base::errorf("program panicked: {}", e.what());
    } catch (...) {
      failure = base::newError("program panicked: unknown exception");
    }
    return false;
  };

  TerminalTraits traits;
  traits.clusterWidth = p.options.cellWidth;
  const auto startModel = [&] {
    return runModel([&] {
      p.model.configure(traits);
      p.schedule(p.model.Init());
    });
  };
  // With a probe, the model starts once the terminal answered (or the wait is over); its first
  // size is queued before anything typed meanwhile all the same.
  bool running = p.probe ? true : startModel();
  // Even a size of 0 x 0 (a console that reports none) is sent: the model's start waits for
  // its first size, and without one it would never take a key.
  if (running) p.mailbox->post(WindowSizeMsg{initial.width, initial.height});
  // Input (and resize events) only after the initial size is queued, so it is never newer.
  std::thread input;
  try {
    input = std::thread([&p] { p.inputLoop(); });
  } catch (const std::exception& e) {
    p.changeScreen([](Screen& s) { s.stop = true; });
    writer.join();
    p.io.restore();
    p.timers.reset();
    p.pool->shutdown(p.options.commandGrace);
    return base::fail(base::errorf("could not start the program: {}", e.what()));
  }
  if (p.probe) {
    {
      std::unique_lock lock(p.mailbox->m);
      p.mailbox->cv.wait(lock, [&] { return p.mailbox->killed || p.mailbox->probed; });
      killed = p.mailbox->killed;
      if (!killed) {
        TerminalTraits measured = std::move(*p.mailbox->probed);
        if (!traits.clusterWidth) traits.clusterWidth = std::move(measured.clusterWidth);
        traits.ambiguousWide = measured.ambiguousWide;
        traits.background = measured.background;
      }
    }
    if (!killed && !p.options.cellWidth && traits.clusterWidth)
      p.changeScreen([&](Screen& s) { s.cellWidth = traits.clusterWidth; });
    running = !killed && startModel();
  }
  std::deque<Msg> batch;
  while (running) {
    {
      std::unique_lock lock(p.mailbox->m);
      p.mailbox->cv.wait(lock, [&] {
        return p.mailbox->killed || !p.mailbox->queue.empty() || (dirty && p.mailbox->frameReady);
      });
      if (p.mailbox->killed) {
        killed = true;
        break;
      }
      batch.swap(p.mailbox->queue);
    }
    while (running && !batch.empty()) {
      Msg msg = std::move(batch.front());
      batch.pop_front();
      running = runModel([&] { running = p.handle(msg, dirty, failure); }) && running;
      if (failure) running = false;
    }
    batch.clear();
    if (!running) break;
    bool ready;
    {
      std::lock_guard lock(p.mailbox->m);
      ready = p.mailbox->frameReady;
      if (dirty && ready) p.mailbox->frameReady = false;
    }
    if (dirty && ready) {
      std::string view;
      if (!runModel([&] { view = p.model.View(); })) break;
      dirty = false;
      p.changeScreen([&](Screen& s) { s.frame = std::move(view); });
    }
  }

  // The final frame (unless killed or failed), then the terminal as it was.
  std::optional<std::string> finalView;
  if (!killed && !failure) {
    std::string view;
    if (runModel([&] { view = p.model.View(); })) finalView = std::move(view);
  }
  {
    std::lock_guard lock(p.mailbox->m);
    p.mailbox->closed = true;
    p.mailbox->queue.clear();
  }
  p.changeScreen([&](Screen& s) {
    if (finalView) s.frame = std::move(*finalView);
    s.stop = true;
  });
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(p.wakeFd, &one, sizeof one);
  input.join();
  writer.join();
  p.io.restore();
  p.timers.reset();
  p.pool->shutdown(p.options.commandGrace);

  if (failure) return base::fail(*failure);
  if (killed) return base::fail(base::Error::make<ProgramKilledError>());
  return {};
}

}  // namespace telvor::term
