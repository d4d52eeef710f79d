#include "term/program.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/work_pool.h"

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

// Every source of messages posts here: input, commands, Send. Bounded, so a flood (a huge
// paste, a command storm) holds its producer back instead of growing without limit; small,
// because a service holds one per session and the update loop takes everything at once.
using Mailbox = base::Channel<Msg>;
constexpr std::size_t kMailboxCapacity = 256;

// Tells the update thread that the renderer can take the next frame.
struct FrameReadyMsg {};

struct Timer {
  Clock::time_point when;
  std::uint64_t seq;
  std::function<Msg(Clock::time_point)> fn;
  bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
};

Msg runCommand(const Cmd& cmd, std::stop_token token) {
  try {
    return cmd(std::move(token));
  } catch (const std::exception& e) {
    return CommandFailedMsg{e.what()};
  } catch (...) {
    return CommandFailedMsg{"unknown exception"};
  }
}

// Hands a command's message to its program: a wait (Await) starts there and then, anything else
// goes to the mailbox, waiting for room while the program lives.
void deliver(const std::shared_ptr<Mailbox>& box, const base::Context& life, Msg msg) {
  if (const auto* a = msg.msg_as<AwaitMsg>()) {
    if (!a->start) return;
    a->start([box, life](Msg reply) {
      if (reply.empty() || box->trySend(reply)) return;
      // Full: whoever replies (a transfer's thread, say) must not wait, a pool thread does.
      base::WorkPool::shared().submit(
          [box, life, reply = std::move(reply)]() mutable { box->send(life, std::move(reply)); });
    });
    return;
  }
  if (!msg.empty()) box->send(life, std::move(msg));
}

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
};

}  // namespace

struct Program::Impl {
  Model& model;
  TerminalIO& io;
  ProgramOptions options;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(kMailboxCapacity);
  // Live while the program runs: its commands' stop token, and the bound of every wait for room
  // in the mailbox.
  base::Context life = base::Context::background();
  base::CancelFunc endLife;
  std::atomic<bool> killed{false};
  std::atomic<bool> frameReady{true};
  Screen screen;
  // The program's timers, kept and fired by the update thread itself.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::uint64_t timerSeq = 0;
  int wakeFd = -1;
  bool ran = false;

  Impl(Model& m, TerminalIO& t, ProgramOptions o) : model(m), io(t), options(o) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    life = ctx;
    endLife = cancel;
  }
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void post(Msg msg) {
    if (!msg.empty()) mailbox->send(life, std::move(msg));
  }

  // A command that cannot be had a thread at all ends the program like one that throws.
  void submit(std::function<void()> task) {
    if (base::WorkPool::shared().submit(std::move(task))) return;
    Msg failed = CommandFailedMsg{"no thread to run a command"};
    mailbox->trySend(failed);
  }

  void schedule(Cmd cmd) {
    if (!cmd) return;
    submit([cmd = std::move(cmd), box = mailbox, life = life] {
      if (life.cancelled()) return;
      deliver(box, life, runCommand(cmd, life.token()));
    });
  }

  void scheduleSequence(std::vector<Cmd> cmds) {
    submit([cmds = std::move(cmds), box = mailbox, life = life] {
      for (const auto& cmd : cmds) {
        if (life.cancelled()) return;
        deliver(box, life, runCommand(cmd, life.token()));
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
      if (frame) view = std::move(*frame);
      if (frame || alt != wasAlt || clear || oldW != size.width || oldH != size.height)
        out += r.frame(view);
      write(out);
      if (stop) {
        write(std::string(kRestoreMetaKeys) + r.finish());
        return;
      }
      if (frame) {
        lock.lock();
        screen.cv.wait_until(lock, Clock::now() + interval, [&] { return screen.stop; });
        lock.unlock();
        frameReady.store(true);
        // Only a wake-up: when the mailbox is full the update thread is busy and looks anyway.
        Msg ready = FrameReadyMsg{};
        mailbox->trySend(ready);
      }
    }
  }

  void postAll(std::vector<Msg>& msgs) {
    for (auto& msg : msgs) post(std::move(msg));
    msgs.clear();
  }

  void inputLoop() {
    KeyDecoder decoder;
    std::vector<Msg> out;
    std::string buf(64 * 1024, '\0');
    bool inputOpen = true;
    while (true) {
      pollfd fds[3];
      fds[0] = {wakeFd, POLLIN, 0};
      fds[1] = {inputOpen ? io.inputFd() : -1, POLLIN, 0};
      fds[2] = {io.eventFd(), POLLIN, 0};
      const int timeout = decoder.needsFlush() ? static_cast<int>(options.escTimeout.count()) : -1;
      const int n = ::poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (n == 0) {
        decoder.flush(out);
        postAll(out);
        continue;
      }
      if (fds[2].revents & POLLIN) {
        const TerminalEvents ev = io.takeEvents();
        if (ev.resized) post(TerminalResizedMsg{io.size()});
        if (ev.signal != 0) post(SignalMsg{ev.signal});
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        // Read what is there; a paste arrives in many chunks and is decoded as they come.
        const long r = io.read(buf.data(), buf.size());
        if (r == 0 || (r < 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                       !(fds[1].revents & POLLIN))) {
          inputOpen = false;
          decoder.flush(out);
        } else if (r > 0) {
          decoder.feed(std::string_view(buf.data(), static_cast<std::size_t>(r)), out);
        }
        postAll(out);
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
      timers.push(Timer{t->when, timerSeq++, t->fn});
      return true;
    }
    if (msg.is<FrameReadyMsg>()) return true;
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

  // Fires the timers that are due, in order; false when the program is to end.
  bool fireTimers(bool& dirty, std::optional<base::Error>& failure) {
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().when <= now) {
      Timer t = std::move(const_cast<Timer&>(timers.top()));
      timers.pop();
      Msg msg;
      try {
        if (t.fn) msg = t.fn(t.when);
      } catch (const std::exception& e) {
        msg = CommandFailedMsg{e.what()};
      } catch (...) {
        msg = CommandFailedMsg{"unknown exception"};
      }
      if (msg.empty()) continue;
      if (!handle(msg, dirty, failure) || failure) return false;
    }
    return true;
  }

  std::optional<Clock::time_point> nextTimer() const {
    if (timers.empty()) return std::nullopt;
    return timers.top().when;
  }

  // Whatever way the program ends: its commands are told to stop and their messages dropped.
  void end() {
    endLife();
    mailbox->close();
  }
};

Program::Program(Model& model, TerminalIO& io, ProgramOptions options)
    : impl_(std::make_unique<Impl>(model, io, options)) {}

Program::~Program() {
  if (impl_) impl_->end();
}

void Program::Send(Msg msg) {
  impl_->post(std::move(msg));
}

void Program::Quit() {
  impl_->post(QuitMsg{});
}

void Program::Kill() {
  impl_->killed.store(true);
  // Wakes the update thread; nothing is delivered after a kill.
  impl_->mailbox->close();
}

base::Status Program::run() {
  Impl& p = *impl_;
  if (p.ran) return base::fail(base::newError("a program runs only once"));
  p.ran = true;
  if (p.wakeFd < 0) return base::fail(base::newError("could not create the wake-up descriptor"));
  if (auto started = p.io.start(); !started) {
    p.end();
    return started;
  }

  const WindowSize initial = p.io.size();
  {
    std::lock_guard lock(p.screen.m);
    p.screen.alt = p.options.altScreen;
    p.screen.mouse = p.options.mouse;
    p.screen.size = initial;
    p.screen.changed = true;
  }
  // Any thread that cannot be had (a pids limit) ends the run with an error, after stopping
  // whatever was already started.
  std::thread writer;
  try {
    writer = std::thread([&p] { p.writerLoop(); });
  } catch (const std::exception& e) {
    p.io.restore();
    p.end();
    return base::fail(base::errorf("could not start the program: {}", e.what()));
  }

  std::optional<base::Error> failure;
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
  bool running = runModel([&] {
    p.model.configure(traits);
    p.schedule(p.model.Init());
  });
  // Even a size of 0 x 0 (a console that reports none) is sent: the model's start waits for
  // its first size, and without one it would never take a key.
  // The update thread never waits on its own mailbox: with the mailbox full (messages sent
  // before the run), the size is kept aside and handled after what is queued.
  std::vector<Msg> ownMsgs;
  if (running) {
    Msg size = WindowSizeMsg{initial.width, initial.height};
    if (!p.mailbox->trySend(size)) ownMsgs.push_back(std::move(size));
  }
  // Input (and resize events) only after the initial size is queued, so it is never newer.
  std::thread input;
  try {
    input = std::thread([&p] { p.inputLoop(); });
  } catch (const std::exception& e) {
    p.changeScreen([](Screen& s) { s.stop = true; });
    writer.join();
    p.io.restore();
    p.end();
    return base::fail(base::errorf("could not start the program: {}", e.what()));
  }
  std::vector<Msg> batch;
  while (running) {
    // Waits for a message, the next timer, or (with a frame owed) the renderer's readiness.
    const bool frameDue = dirty && p.frameReady.load();
    if (!frameDue) {
      p.mailbox->recvAllUntil(batch, ownMsgs.empty() ? p.nextTimer() : Clock::now());
      for (auto& msg : ownMsgs) batch.push_back(std::move(msg));
      ownMsgs.clear();
    }
    if (p.killed.load()) break;
    if (!frameDue) {
      for (auto& msg : batch) {
        if (!running) break;
        running = runModel([&] { running = p.handle(msg, dirty, failure); }) && running;
        if (failure) running = false;
      }
      batch.clear();
      if (running) running = runModel([&] { running = p.fireTimers(dirty, failure); }) && running;
      if (failure) running = false;
      // A closed mailbox without a kill: the program is being destroyed under its run.
      if (running && p.mailbox->closed() && p.mailbox->size() == 0) break;
    }
    if (!running) break;
    if (dirty && p.frameReady.exchange(false)) {
      std::string view;
      if (!runModel([&] { view = p.model.View(); })) break;
      dirty = false;
      p.changeScreen([&](Screen& s) { s.frame = std::move(view); });
    }
  }
  const bool killed = p.killed.load();

  // The final frame (unless killed or failed), then the terminal as it was.
  std::optional<std::string> finalView;
  if (!killed && !failure) {
    std::string view;
    if (runModel([&] { view = p.model.View(); })) finalView = std::move(view);
  }
  p.end();
  p.changeScreen([&](Screen& s) {
    if (finalView) s.frame = std::move(*finalView);
    s.stop = true;
  });
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(p.wakeFd, &one, sizeof one);
  input.join();
  writer.join();
  p.io.restore();

  if (failure) return base::fail(*failure);
  if (killed) return base::fail(base::Error::make<ProgramKilledError>());
  return {};
}

}  // namespace telvor::term
