#include "term/program.h"

#include <signal.h>
#include <string.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/work_pool.h"
#include "term/loop.h"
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
struct CommandFailedMsg {
  std::string what;
};

// What commands and Send hand to the program. Bounded, so a command storm holds its producers
// back instead of growing without limit; small, because a service holds one per session and the
// loop takes everything queued at once.
using Mailbox = base::Channel<Msg>;
constexpr std::size_t kMailboxCapacity = 256;

// How long the last bytes (the terminal's modes given back) may take to go out at the end.
constexpr auto kFinalWriteTimeout = std::chrono::seconds(5);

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

}  // namespace

// The program as its loop runs it. Everything here is used on the loop's thread only, except
// what is marked otherwise.
struct Program::Impl : Loop::Client, std::enable_shared_from_this<Program::Impl> {
  Model& model;
  TerminalIO& io;
  const ProgramOptions options;
  // Any thread.
  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(kMailboxCapacity);
  base::Context life = base::Context::background();
  base::CancelFunc endLife;
  std::atomic<bool> killed{false};
  std::atomic<bool> started{false};
  std::atomic<Loop*> loop{nullptr};
  // Told to run() once the program is over and its last bytes are out; or, for a started
  // program, called then on the loop.
  Program::DoneFn onDone;
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;

  // The loop's thread.
  enum class Phase { Waiting, Running, Finishing, Over } phase = Phase::Waiting;
  std::optional<base::Error> failure;
  KeyDecoder decoder;
  std::string readBuf = std::string(64 * 1024, '\0');
  bool inputOpen = true;
  std::uint64_t escTimer = 0;
  std::unordered_set<std::uint64_t> tickTimers;
  Renderer renderer;
  bool outputOk = true;
  std::string pending;  // bytes taken from the renderer and not yet written
  bool waitingForRoom = false;
  Clock::time_point finishBy{};
  // What the model wants on screen; the renderer is brought there when a frame is due.
  bool dirty = true;
  bool screenChanged = true;
  bool alt = false;
  MouseMode mouse = MouseMode::None;
  WindowSize size;
  bool clear = false;
  Clock::time_point nextFrameAt{};
  std::uint64_t frameTimer = 0;
  // The start-up probe (options.probeTerminal). Input passes it first until the terminal's last
  // answer to it arrived, so that answers coming after the wait are never read as keys. While it
  // is `measuring`, the model has not started: what was sent before the run and what is typed
  // meanwhile are kept for it, and the deadline is a timer of the loop.
  std::optional<TerminalProbe> probe;
  bool measuring = false;
  std::uint64_t probeTimer = 0;
  std::vector<Msg> sentBefore;
  std::vector<Msg> typed;

  Impl(Model& m, TerminalIO& t, ProgramOptions o) : model(m), io(t), options(o) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    life = ctx;
    endLife = cancel;
    renderer.setClusterWidth(options.cellWidth);
  }

  // Any thread but the loop's.
  void post(Msg msg) {
    if (!msg.empty()) mailbox->send(life, std::move(msg));
  }

  // Any thread.
  void wake() {
    if (Loop* l = loop.load()) l->markReady(shared_from_this());
  }

  // A command that cannot be had a thread at all ends the program like one that throws.
  void submit(std::function<void()> task) {
    if (base::WorkPool::shared().submit(std::move(task))) return;
    Msg failed = CommandFailedMsg{"cannot start a thread to run it"};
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

  // Runs a part of the model; what it throws ends the program.
  template <typename Fn>
  bool guarded(Fn&& fn) {
    try {
      fn();
      return true;
    } catch (const std::exception& e) {
      failure = base::errorf("program panicked: {}", e.what());
    } catch (...) {
      failure = base::newError("program panicked: unknown exception");
    }
    finish();
    return false;
  }

  // The start, on the loop: the terminal's own set-up bytes, then the model. A start-up probe of
  // the terminal goes between the two: its replies come through onInput before the model
  // starts, and the model is configured with what they said.
  void begin() {
    phase = Phase::Running;
    alt = options.altScreen;
    mouse = options.mouse;
    size = io.size();
    // Alt+key as ESC and the key in xterm, asked before the alternate screen is entered (st
    // takes the request's save for a cursor save) and given back before it is left.
    pending = std::string(kEscapePrefixedMeta) + renderer.start();
    auto self = shared_from_this();
    loop.load()->watch(io.inputFd(), EPOLLIN, [self](std::uint32_t ev) { self->onInput(ev); });
    loop.load()->watch(io.eventFd(), EPOLLIN, [self](std::uint32_t) { self->onEvents(); });
    if (options.probeTerminal) return startProbe();
    mailbox->tryRecvAll(sentBefore);
    startModel(TerminalTraits{});
  }

  // The queries go out on the screen the program draws on, entered and cleared, before its
  // first frame; the model waits for the answers or the deadline, whichever comes first.
  void startProbe() {
    probe.emplace();
    measuring = true;
    mailbox->tryRecvAll(sentBefore);
    pending += draw(std::nullopt);
    screenChanged = false;
    pending += probe->queries(size, alt);
    std::weak_ptr<Impl> weak = weak_from_this();
    probeTimer = loop.load()->at(Clock::now() + options.probeTimeout, [weak] {
      if (auto self = weak.lock()) {
        self->probeTimer = 0;
        self->onProbeTimeout();
      }
    });
    flush();
  }

  void onProbeTimeout() {
    if (phase != Phase::Running || !measuring) return;
    // Answers still to come are swallowed; the model starts with what was measured so far.
    probe->expire();
    endMeasuring();
  }

  // The terminal answered the whole batch, or its input ended: the probe lets everything pass.
  void endProbe() {
    if (!probe) return;
    if (measuring) {
      if (!probe->complete()) probe->expire();
      endMeasuring();
    }
    probe.reset();
  }

  void endMeasuring() {
    if (!measuring) return;
    measuring = false;
    if (probeTimer != 0) loop.load()->cancel(probeTimer);
    probeTimer = 0;
    startModel(probe->traits());
  }

  void startModel(TerminalTraits traits) {
    // An explicit width function wins over the measured one.
    if (options.cellWidth) {
      traits.clusterWidth = options.cellWidth;
    } else if (traits.clusterWidth) {
      renderer.setClusterWidth(traits.clusterWidth);
    }
    if (!guarded([&] {
          model.configure(traits);
          schedule(model.Init());
        })) {
      return;
    }
    // What was sent before the run comes first; then the first size, which the model's start
    // waits for (even 0 x 0, from a console that reports none: without it, no key is taken);
    // then what was typed while the terminal was asked, and what was sent meanwhile.
    std::vector<Msg> early = std::move(sentBefore);
    sentBefore.clear();
    for (auto& msg : early) {
      if (phase != Phase::Running) return;
      handle(msg);
    }
    if (phase != Phase::Running) return;
    Msg first = WindowSizeMsg{size.width, size.height};
    handle(first);
    std::vector<Msg> keys = std::move(typed);
    typed.clear();
    for (auto& msg : keys) {
      if (phase != Phase::Running) return;
      handle(msg);
    }
    takeMail();
    armMail();
    render();
  }

  // The loop ---------------------------------------------------------------------------------

  void onReady() override {
    if (phase == Phase::Waiting) {
      if (killed.load()) return end();  // nothing was started: nothing to give back
      begin();
      if (phase == Phase::Over) return;
    }
    if (killed.load()) return finish();
    if (phase != Phase::Running || measuring) return;
    takeMail();
    armMail();
    render();
  }

  void takeMail() {
    std::vector<Msg> batch;
    mailbox->tryRecvAll(batch);
    for (auto& msg : batch) {
      if (phase != Phase::Running) return;
      handle(msg);
    }
  }

  // Told (on whatever thread sends) when mail arrives; at once when some is already there.
  void armMail() {
    if (phase != Phase::Running) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    mailbox->whenReadable([weak] {
      if (auto self = weak.lock()) self->wake();
    });
  }

  void onInput(std::uint32_t events) {
    if (phase != Phase::Running) return;
    if (killed.load()) return finish();
    std::vector<Msg> out;
    // What is there now; a paste arrives in many chunks and is decoded as they come.
    const long r = io.read(readBuf.data(), readBuf.size());
    const bool hangup = (events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0;
    bool probeOver = false;
    if (r == 0 || (r < 0 && hangup)) {
      inputOpen = false;
      loop.load()->unwatch(io.inputFd());
      if (probe) decoder.feed(probe->flush(), out);
      probeOver = probe.has_value();
      decoder.flush(out);
    } else if (r > 0) {
      const std::string_view bytes(readBuf.data(), static_cast<std::size_t>(r));
      if (probe) {
        TerminalProbe::Fed fed = probe->feed(bytes);
        decoder.feed(fed.input, out);
        probeOver = fed.complete;
      } else {
        decoder.feed(bytes, out);
      }
    }
    deliverInput(out, probeOver);
    if (escTimer != 0) loop.load()->cancel(escTimer);
    escTimer = 0;
    if (phase == Phase::Running && (decoder.needsFlush() || (probe && probe->pending()))) {
      std::weak_ptr<Impl> weak = weak_from_this();
      escTimer = loop.load()->at(Clock::now() + options.escTimeout, [weak] {
        if (auto self = weak.lock()) self->onEscTimeout();
      });
    }
    render();
  }

  void onEscTimeout() {
    escTimer = 0;
    if (phase != Phase::Running) return;
    std::vector<Msg> out;
    // A lone ESC the probe held is the Esc key after all.
    if (probe) decoder.feed(probe->flush(), out);
    decoder.flush(out);
    deliverInput(out, false);
    render();
  }

  // Keys go to the model, or wait for its start while the terminal is being asked.
  void deliverInput(std::vector<Msg>& out, bool probeOver) {
    if (measuring) {
      std::move(out.begin(), out.end(), std::back_inserter(typed));
      out.clear();
    }
    if (probeOver) endProbe();
    for (auto& msg : out) {
      if (phase != Phase::Running) return;
      handle(msg);
    }
  }

  void onEvents() {
    if (phase != Phase::Running) return;
    const TerminalEvents ev = io.takeEvents();
    if (ev.resized && measuring) {
      // The model's first size, when it starts, is the latest.
      size = io.size();
      screenChanged = true;
    } else if (ev.resized) {
      Msg resized = TerminalResizedMsg{io.size()};
      handle(resized);
    }
    if (ev.signal != 0 && phase == Phase::Running) {
      failure = base::Error::make<ProgramSignalError>(ev.signal);
      finish();
    }
    render();
  }

  // Handles one message.
  void handle(Msg& msg) {
    if (msg.is<QuitMsg>()) return finish();
    if (const auto* b = msg.msg_as<BatchMsg>()) {
      for (const auto& c : b->cmds) schedule(c);
      return;
    }
    if (const auto* s = msg.msg_as<SequenceMsg>()) return scheduleSequence(s->cmds);
    if (const auto* t = msg.msg_as<TickRequestMsg>()) return addTick(t->when, t->fn);
    if (const auto* r = msg.msg_as<TerminalResizedMsg>()) {
      size = r->size;
      screenChanged = true;
      Msg sizeMsg = WindowSizeMsg{size.width, size.height};
      return handle(sizeMsg);
    }
    if (msg.is<RequestWindowSizeMsg>()) {
      const WindowSize now = io.size();
      Msg sizeMsg = WindowSizeMsg{now.width, now.height};
      return handle(sizeMsg);
    }
    if (const auto* c = msg.msg_as<CommandFailedMsg>()) {
      failure = base::errorf("a command failed: {}", c->what);
      return finish();
    }
    if (msg.is<EnterAltScreenMsg>()) return setScreen([&] { alt = true; });
    if (msg.is<ExitAltScreenMsg>()) return setScreen([&] { alt = false; });
    if (msg.is<EnableMouseCellMotionMsg>()) {
      return setScreen([&] { mouse = MouseMode::CellMotion; });
    }
    if (msg.is<EnableMouseAllMotionMsg>()) return setScreen([&] { mouse = MouseMode::AllMotion; });
    if (msg.is<DisableMouseMsg>()) return setScreen([&] { mouse = MouseMode::None; });
    if (msg.is<ClearScreenMsg>()) return setScreen([&] { clear = true; });
    Cmd cmd;
    if (!guarded([&] { cmd = model.Update(msg); })) return;
    schedule(std::move(cmd));
    dirty = true;
  }

  template <typename Fn>
  void setScreen(Fn&& fn) {
    fn();
    screenChanged = true;
  }

  void addTick(Clock::time_point when, std::function<Msg(Clock::time_point)> fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    auto id = std::make_shared<std::uint64_t>(0);
    *id = loop.load()->at(when, [weak, when, fn = std::move(fn), id] {
      auto self = weak.lock();
      if (!self) return;
      self->tickTimers.erase(*id);
      self->onTick(when, fn);
    });
    tickTimers.insert(*id);
  }

  void onTick(Clock::time_point when, const std::function<Msg(Clock::time_point)>& fn) {
    if (phase != Phase::Running) return;
    Msg msg;
    try {
      if (fn) msg = fn(when);
    } catch (const std::exception& e) {
      msg = CommandFailedMsg{e.what()};
    } catch (...) {
      msg = CommandFailedMsg{"unknown exception"};
    }
    if (!msg.empty()) handle(msg);
    render();
  }

  // Rendering --------------------------------------------------------------------------------

  // Brings the terminal to what the model shows, at most `fps` times a second, and only once the
  // previous output is out: a slow client gets the latest frame, never a queue of them.
  void render() {
    if (phase != Phase::Running) return;
    if (!pending.empty()) return flush();
    if (measuring) return;  // nothing to show before the model starts
    if (!dirty && !screenChanged) return;
    const auto now = Clock::now();
    if (now < nextFrameAt) {
      if (frameTimer == 0) {
        std::weak_ptr<Impl> weak = weak_from_this();
        frameTimer = loop.load()->at(nextFrameAt, [weak] {
          if (auto self = weak.lock()) {
            self->frameTimer = 0;
            self->render();
          }
        });
      }
      return;
    }
    std::optional<std::string> view;
    if (dirty) {
      std::string v;
      if (!guarded([&] { v = model.View(); })) return;
      view = std::move(v);
      dirty = false;
    }
    pending += draw(view);
    screenChanged = false;
    if (view) {
      const auto interval = std::chrono::microseconds(1000000 / std::max(1, options.fps));
      nextFrameAt = now + interval;
    }
    flush();
  }

  // The bytes that bring the renderer to the wanted modes and, with a view, to that frame.
  std::string draw(const std::optional<std::string>& view) {
    std::string out;
    const bool wasAlt = renderer.altScreen();
    const int oldW = renderer.width(), oldH = renderer.height();
    renderer.setSize(size.width, size.height);
    if (alt != wasAlt) out += alt ? renderer.enterAltScreen() : renderer.exitAltScreen();
    out += renderer.setMouse(mouse);
    const bool cleared = clear;
    if (clear) renderer.repaint();
    clear = false;
    if (view) lastView = *view;
    if (view || alt != wasAlt || cleared || oldW != size.width || oldH != size.height) {
      out += renderer.frame(lastView);
    }
    return out;
  }
  std::string lastView;

  // Writes what is pending as far as the terminal takes it without waiting.
  void flush() {
    while (!pending.empty() && outputOk) {
      const long n = io.writeSome(pending);
      if (n < 0) {
        outputOk = false;
        break;
      }
      if (n == 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    if (!outputOk) pending.clear();
    const bool wait = !pending.empty();
    if (wait && !waitingForRoom) {
      std::weak_ptr<Impl> weak = weak_from_this();
      waitingForRoom = loop.load()->watch(io.writeReadyFd(), EPOLLIN, [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->onRoom();
      });
      // A terminal that cannot tell when it has room is tried again soon.
      if (!waitingForRoom) retryLater();
    } else if (!wait && waitingForRoom) {
      loop.load()->unwatch(io.writeReadyFd());
      waitingForRoom = false;
    }
    if (pending.empty() && phase == Phase::Finishing) return end();
    if (phase == Phase::Finishing && Clock::now() >= finishBy) return end();
  }

  void retryLater() {
    std::weak_ptr<Impl> weak = weak_from_this();
    loop.load()->at(Clock::now() + std::chrono::milliseconds(10), [weak] {
      if (auto self = weak.lock()) self->onRoom();
    });
  }

  void onRoom() {
    if (phase == Phase::Running) {
      flush();
      if (pending.empty()) render();
    } else if (phase == Phase::Finishing) {
      flush();
    }
  }

  // The end ----------------------------------------------------------------------------------

  // The program is over: the last frame (unless killed or failed), the terminal's modes given
  // back, then the end once those bytes are out (or could not go out in time).
  void finish() {
    if (phase != Phase::Running) return;
    phase = Phase::Finishing;
    stopInput();
    std::optional<std::string> view;
    if (!failure && !killed.load() && !measuring) {
      try {
        view = model.View();
      } catch (const std::exception& e) {
        failure = base::errorf("program panicked: {}", e.what());
      } catch (...) {
        failure = base::newError("program panicked: unknown exception");
      }
    }
    pending += draw(view);
    pending += std::string(kRestoreMetaKeys) + renderer.finish();
    finishBy = Clock::now() + kFinalWriteTimeout;
    std::weak_ptr<Impl> weak = weak_from_this();
    loop.load()->at(finishBy, [weak] {
      if (auto self = weak.lock(); self && self->phase == Phase::Finishing) self->end();
    });
    flush();
  }

  void stopInput() {
    if (inputOpen) loop.load()->unwatch(io.inputFd());
    inputOpen = false;
    loop.load()->unwatch(io.eventFd());
    if (escTimer != 0) loop.load()->cancel(escTimer);
    escTimer = 0;
    if (frameTimer != 0) loop.load()->cancel(frameTimer);
    frameTimer = 0;
    if (probeTimer != 0) loop.load()->cancel(probeTimer);
    probeTimer = 0;
    for (auto id : tickTimers) loop.load()->cancel(id);
    tickTimers.clear();
  }

  // Nothing of the loop refers to the program any more; its commands stop; run() may return.
  void end() {
    if (phase == Phase::Over) return;
    if (phase == Phase::Running) stopInput();
    if (phase == Phase::Waiting) phase = Phase::Running;  // killed before it began
    if (waitingForRoom) loop.load()->unwatch(io.writeReadyFd());
    waitingForRoom = false;
    phase = Phase::Over;
    endLife();
    mailbox->close();
    loop.load()->detached();
    if (onDone) {
      // Whoever is told may drop the Program, and with it its hold on this.
      auto keep = shared_from_this();
      auto fn = std::move(onDone);
      onDone = nullptr;
      io.restore();
      fn(result());
      return;
    }
    {
      std::lock_guard lock(doneMutex);
      done = true;
    }
    doneCv.notify_all();
  }

  base::Status result() const {
    if (failure) return base::fail(*failure);
    if (killed.load()) return base::fail(base::Error::make<ProgramKilledError>());
    return {};
  }

  // The terminal prepared and the program handed to a loop, or why not.
  base::Status launch() {
    if (started.exchange(true)) return base::fail(base::newError("a program runs only once"));
    if (auto ready = io.start(); !ready) {
      endLife();
      mailbox->close();
      return ready;
    }
    auto picked = Loop::pick();
    if (!picked) {
      io.restore();
      endLife();
      mailbox->close();
      return base::fail(base::errorf("could not start the program: {}", picked.error().message()));
    }
    (*picked)->attached();
    loop = *picked;
    (*picked)->markReady(shared_from_this());
    return {};
  }
};

Program::Program(Model& model, TerminalIO& io, ProgramOptions options)
    : impl_(std::make_shared<Impl>(model, io, options)) {}

Program::~Program() {
  if (!impl_) return;
  impl_->endLife();
  impl_->mailbox->close();
}

void Program::Send(Msg msg) {
  impl_->post(std::move(msg));
}

void Program::Quit() {
  impl_->post(QuitMsg{});
}

void Program::Kill() {
  impl_->killed.store(true);
  // Nothing is delivered after a kill; the loop ends the program at its next turn.
  impl_->mailbox->close();
  impl_->wake();
}

base::Status Program::run() {
  Impl& p = *impl_;
  if (auto launched = p.launch(); !launched) return launched;
  {
    std::unique_lock lock(p.doneMutex);
    p.doneCv.wait(lock, [&] { return p.done; });
  }
  p.io.restore();
  return p.result();
}

base::Status Program::start(DoneFn onDone) {
  if (impl_->started.load()) return base::fail(base::newError("a program runs only once"));
  impl_->onDone = std::move(onDone);
  auto launched = impl_->launch();
  if (!launched) impl_->onDone = nullptr;
  return launched;
}

}  // namespace telvor::term
