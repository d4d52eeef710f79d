#include "term/program.h"

#include "term/program_impl.h"

#include <fmt/core.h>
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

using internal::Clock;
using internal::CommandFailedMsg;
using internal::kFinalWriteTimeout;
using internal::Mailbox;
using internal::TerminalResizedMsg;

// Runs a command to its message; what it throws becomes a CommandFailedMsg, which ends the
// program with an error instead of the process.
Msg runCatching(const Cmd& cmd, std::stop_token token) {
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

void Program::Impl::post(Msg msg) {
  if (!msg.empty()) mailbox->send(life, std::move(msg));
}

void Program::Impl::wake() {
  if (Loop* l = loop.load()) l->markReady(shared_from_this());
}

void Program::Impl::submit(std::function<void()> task) {
  if (base::WorkPool::shared().submit(std::move(task))) return;
  Msg failed = CommandFailedMsg{"cannot start a thread to run it"};
  mailbox->trySend(failed);
}

void Program::Impl::schedule(Cmd cmd) {
  if (!cmd) return;
  submit([cmd = std::move(cmd), box = mailbox, life = life] {
    if (life.cancelled()) return;
    deliver(box, life, runCatching(cmd, life.token()));
  });
}

void Program::Impl::scheduleSequence(std::vector<Cmd> cmds) {
  submit([cmds = std::move(cmds), box = mailbox, life = life] {
    for (const auto& cmd : cmds) {
      if (life.cancelled()) return;
      deliver(box, life, runCatching(cmd, life.token()));
    }
  });
}

void Program::Impl::begin() {
  phase = Phase::Running;
  alt = options.altScreen;
  mouse = options.mouse;
  size = io.size();
  // Alt+key as ESC and the key in xterm, asked before the alternate screen is entered (st
  // takes the request's save for a cursor save) and given back before it is left.
  pending = std::string(kEscapePrefixedMeta) + renderer.start();
  std::weak_ptr<Impl> weak = weak_from_this();
  woken = io.setWaker([weak] {
    if (auto self = weak.lock()) self->wake();
  });
  if (!woken) {
    auto self = shared_from_this();
    loop.load()->watch(io.inputFd(), EPOLLIN, [self](std::uint32_t ev) { self->onInput(ev); });
    loop.load()->watch(io.eventFd(), EPOLLIN, [self](std::uint32_t) { self->onEvents(); });
  }
  if (options.probeTerminal) return startProbe();
  mailbox->tryRecvAll(sentBefore);
  startModel(TerminalTraits{});
}

void Program::Impl::startProbe() {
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

void Program::Impl::onProbeTimeout() {
  if (phase != Phase::Running || !measuring) return;
  // Answers still to come are swallowed; the model starts with what was measured so far.
  probe->expire();
  endMeasuring();
}

void Program::Impl::endProbe() {
  if (!probe) return;
  if (measuring) {
    if (!probe->complete()) probe->expire();
    endMeasuring();
  }
  probe.reset();
}

void Program::Impl::endMeasuring() {
  if (!measuring) return;
  measuring = false;
  if (probeTimer != 0) loop.load()->cancel(probeTimer);
  probeTimer = 0;
  startModel(probe->traits());
}

void Program::Impl::startModel(TerminalTraits traits) {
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

void Program::Impl::onReady() {
  if (phase == Phase::Waiting) {
    if (killed.load()) return end();  // nothing was started: nothing to give back
    begin();
    if (phase == Phase::Over) return;
  }
  if (killed.load()) return finish();
  // What the terminal has for a program without descriptors; input passes the probe too.
  if (woken && phase == Phase::Running) takeWakes();
  if (phase != Phase::Running || measuring) return;
  takeMail();
  armMail();
  render();
}

void Program::Impl::takeWakes() {
  const unsigned w = io.takeWakes();
  if ((w & TerminalIO::WakeInput) && inputOpen) onInput(EPOLLIN);
  if ((w & TerminalIO::WakeEvents) && phase == Phase::Running) onEvents();
  if ((w & TerminalIO::WakeRoom) && waitingForRoom) onRoom();
}

void Program::Impl::takeMail() {
  std::vector<Msg> batch;
  mailbox->tryRecvAll(batch);
  for (auto& msg : batch) {
    if (phase != Phase::Running) return;
    handle(msg);
  }
}

void Program::Impl::armMail() {
  if (phase != Phase::Running) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  mailbox->whenReadable([weak] {
    if (auto self = weak.lock()) self->wake();
  });
}

void Program::Impl::end() {
  if (phase == Phase::Over) return;
  if (phase == Phase::Running) stopInput();
  if (phase == Phase::Waiting) phase = Phase::Running;  // killed before it began
  if (waitingForRoom && !woken) loop.load()->unwatch(io.writeReadyFd());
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

base::Status Program::Impl::result() const {
  if (failure) return base::fail(*failure);
  if (killed.load()) return base::fail(base::Error::make<ProgramKilledError>());
  return {};
}

base::Status Program::Impl::launch() {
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

void Program::quit() {
  impl_->post(QuitMsg{});
}

void Program::kill() {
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
