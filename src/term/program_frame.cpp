// The running program on its loop: input, messages, timers and frames.

#include <sys/epoll.h>

#include <iterator>

#include "term/program_impl.h"

namespace telvor::term {

using internal::Clock;
using internal::CommandFailedMsg;
using internal::kFinalWriteTimeout;
using internal::Mailbox;
using internal::TerminalResizedMsg;

// Handles one read's worth of terminal input: bytes pass through the probe, while there is one,
// then the decoder, and the resulting messages go to deliverInput. A positive read is decoded, an
// end of input closes the input side, and a failed read without a hangup changes nothing. The
// Escape timer is set anew after each delivery.
void Program::Impl::onInput(std::uint32_t events) {
  if (phase != Phase::Running) return;
  if (killed.load()) return finish();
  std::vector<Msg> out;
  // What is there now; a paste arrives in many chunks and is decoded as they come.
  const long r = io.read(readBuf.data(), readBuf.size());
  // A hangup counts only when no input is reported with it, so bytes still readable are taken
  // first.
  const bool hangup = (events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0;
  if (r < 0 && !hangup) return;  // nothing after all: a pending lone Escape keeps its timer
  bool probeOver = false;
  if (r == 0 || (r < 0 && hangup)) {
    inputOpen = false;
    if (!woken) loop.load()->unwatch(io.inputFd());
    // No byte can follow now, so an ESC the probe holds alone becomes input, and the decoder gives
    // up what it was keeping. The probe is over too: with input closed, its remaining replies
    // cannot arrive.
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
  // Checked after delivery, which may have dropped the probe or ended the program. The old timer
  // is already cancelled, so the time-out counts from the latest read.
  if (phase == Phase::Running && (decoder.needsFlush() || (probe && probe->pending()))) {
    std::weak_ptr<Impl> weak = weak_from_this();
    escTimer = loop.load()->at(Clock::now() + options.escTimeout, [weak] {
      if (auto self = weak.lock()) self->onEscTimeout();
    });
  }
  render();
}

void Program::Impl::onEscTimeout() {
  escTimer = 0;
  if (phase != Phase::Running) return;
  std::vector<Msg> out;
  // A lone ESC the probe held is the Esc key after all.
  if (probe) decoder.feed(probe->flush(), out);
  decoder.flush(out);
  deliverInput(out, false);
  render();
}

// While measuring, decoded messages are parked in `typed` instead of reaching a model that has not
// started. They must be parked before endProbe, which starts the model and replays them after its
// first size. Otherwise they are handled here, until one of them ends the program.
void Program::Impl::deliverInput(std::vector<Msg>& out, bool probeOver) {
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

void Program::Impl::onEvents() {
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
  // Handling the resize may already have ended the program, hence the second look at the phase.
  if (ev.signal != 0 && phase == Phase::Running) {
    failure = base::Error::make<ProgramSignalError>(ev.signal);
    finish();
  }
  render();
}

// Carries out the messages meant for the program itself and passes the rest to the model. A resize
// or size request turns into a WindowSizeMsg, which matches no branch here and so reaches Update.
void Program::Impl::handle(Msg& msg) {
  if (msg.is<QuitMsg>()) return finish();
  if (const auto* b = msg.msg_as<BatchMsg>()) {
    // Each command becomes a pool task of its own, so a batch has no order; a sequence runs in a
    // single task, one command after another.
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
  if (msg.is<ClearScreenMsg>()) return setScreen([&] { clear = true; });
  Cmd cmd;
  if (!guarded([&] { cmd = model.Update(msg); })) return;
  schedule(std::move(cmd));
  dirty = true;
}

void Program::Impl::addTick(Clock::time_point when, std::function<Msg(Clock::time_point)> fn) {
  std::weak_ptr<Impl> weak = weak_from_this();
  // The callback needs its own timer id, but at() returns it only after the callback is built; the
  // shared cell carries it across.
  auto id = std::make_shared<std::uint64_t>(0);
  *id = loop.load()->at(when, [weak, when, fn = std::move(fn), id] {
    auto self = weak.lock();
    if (!self) return;
    // Forgotten before the tick runs, so that if the tick ends the program, stopInput does not
    // cancel a timer that has already fired.
    self->tickTimers.erase(*id);
    self->onTick(when, fn);
  });
  tickTimers.insert(*id);
}

void Program::Impl::onTick(Clock::time_point when,
                           const std::function<Msg(Clock::time_point)>& fn) {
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

// Unsent output goes first, and no new frame is made until it is gone. A slow terminal therefore
// skips intermediate views and gets the latest one.
void Program::Impl::render() {
  if (phase != Phase::Running) return;
  if (!pending.empty()) return flush();
  if (measuring) return;  // nothing to show before the model starts
  if (!dirty && !screenChanged) return;
  const auto now = Clock::now();
  if (now < nextFrameAt) {
    // One timer serves all changes that arrive before the next frame is due.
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
    // 60 fps gives 16666 microseconds between frames; zero or a negative value is treated as 1
    // fps, which also avoids dividing by zero.
    const auto interval = std::chrono::microseconds(1000000 / std::max(1, options.fps));
    nextFrameAt = now + interval;
  }
  flush();
}

// Brings the renderer in line with the wanted size, screen and mouse mode, and returns the bytes
// for it. Without a new view, the last one is drawn again only if the screen was switched, cleared
// or resized, so the old state is read before it is overwritten.
std::string Program::Impl::draw(const std::optional<std::string>& view) {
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

// Writes as much as the terminal takes and keeps the rest. Zero means no room for now; a negative
// result ends output for good, and the backlog is dropped so that finishing need not wait for it.
void Program::Impl::flush() {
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
  if (wait && !waitingForRoom && woken) {
    waitingForRoom = true;  // the terminal wakes the program when it has room
  } else if (wait && !waitingForRoom) {
    std::weak_ptr<Impl> weak = weak_from_this();
    waitingForRoom = loop.load()->watch(io.writeReadyFd(), EPOLLIN, [weak](std::uint32_t) {
      if (auto self = weak.lock()) self->onRoom();
    });
    // A terminal that cannot tell when it has room is tried again soon.
    if (!waitingForRoom) retryLater();
  } else if (!wait && waitingForRoom) {
    if (!woken) loop.load()->unwatch(io.writeReadyFd());
    waitingForRoom = false;
  }
  if (pending.empty() && phase == Phase::Finishing) return end();
  if (phase == Phase::Finishing && Clock::now() >= finishBy) return end();
}

void Program::Impl::retryLater() {
  std::weak_ptr<Impl> weak = weak_from_this();
  // This timer is not recorded, so stopInput leaves it running; onRoom checks the phase when it
  // fires.
  loop.load()->at(Clock::now() + std::chrono::milliseconds(10), [weak] {
    if (auto self = weak.lock()) self->onRoom();
  });
}

void Program::Impl::onRoom() {
  if (phase == Phase::Running) {
    flush();
    if (pending.empty()) render();
  } else if (phase == Phase::Finishing) {
    flush();
  }
}

// Leaving Running first makes a nested or repeated call return at once. The program is over only
// when flush has emptied the output or the deadline has passed.
void Program::Impl::finish() {
  if (phase != Phase::Running) return;
  phase = Phase::Finishing;
  stopInput();
  std::optional<std::string> view;
  // While measuring, the model has not had Init yet, so it is not asked for a view.
  if (!failure && !killed.load() && !measuring) {
    try {
      view = model.View();
    } catch (const std::exception& e) {
      failure = base::errorf("program panicked: {}", e.what());
    } catch (...) {
      failure = base::newError("program panicked: unknown exception");
    }
  }
  // Appended behind whatever is still unsent, so a half-written frame is completed before the
  // terminal's modes are given back.
  pending += draw(view);
  pending += std::string(kRestoreMetaKeys) + renderer.finish();
  finishBy = Clock::now() + kFinalWriteTimeout;
  std::weak_ptr<Impl> weak = weak_from_this();
  // Ends the program even if the terminal never reports room again.
  loop.load()->at(finishBy, [weak] {
    if (auto self = weak.lock(); self && self->phase == Phase::Finishing) self->end();
  });
  flush();
}

void Program::Impl::stopInput() {
  // End of input has already unwatched the descriptor and cleared `inputOpen`, so it is not
  // unwatched twice.
  if (inputOpen && !woken) loop.load()->unwatch(io.inputFd());
  inputOpen = false;
  if (!woken) loop.load()->unwatch(io.eventFd());
  if (escTimer != 0) loop.load()->cancel(escTimer);
  escTimer = 0;
  if (frameTimer != 0) loop.load()->cancel(frameTimer);
  frameTimer = 0;
  if (probeTimer != 0) loop.load()->cancel(probeTimer);
  probeTimer = 0;
  for (auto id : tickTimers) loop.load()->cancel(id);
  tickTimers.clear();
}

}  // namespace telvor::term
