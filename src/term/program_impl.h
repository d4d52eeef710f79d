#pragma once
// The inside of term::Program, shared by the files that implement it: the program as its loop
// runs it (program.cpp: start, mail, the end; program_frame.cpp: input, messages, frames).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "term/loop.h"
#include "term/probe.h"
#include "term/program.h"

namespace telvor::term::internal {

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
inline constexpr std::size_t kMailboxCapacity = 256;

// How long the last bytes (the terminal's modes given back) may take to go out at the end.
inline constexpr auto kFinalWriteTimeout = std::chrono::seconds(5);

}  // namespace telvor::term::internal

namespace telvor::term {

// The program as its loop runs it. Everything here is used on the loop's thread only, except
// what is marked otherwise.
struct Program::Impl : Loop::Client, std::enable_shared_from_this<Program::Impl> {
  using Clock = internal::Clock;
  using Mailbox = internal::Mailbox;

  Model& model;
  TerminalIO& io;
  const ProgramOptions options;
  // Any thread.
  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(internal::kMailboxCapacity);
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
  bool woken = false;  // the terminal has no descriptors and wakes the program itself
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
  void post(Msg msg);

  // Any thread.
  void wake();

  // A command that cannot be had a thread at all ends the program like one that throws.
  void submit(std::function<void()> task);

  void schedule(Cmd cmd);

  void scheduleSequence(std::vector<Cmd> cmds);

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
  void begin();

  // The queries go out on the screen the program draws on, entered and cleared, before its
  // first frame; the model waits for the answers or the deadline, whichever comes first.
  void startProbe();

  void onProbeTimeout();

  // The terminal answered the whole batch, or its input ended: the probe lets everything pass.
  void endProbe();

  void endMeasuring();

  void startModel(TerminalTraits traits);

  // The loop ---------------------------------------------------------------------------------

  void onReady() override;

  // A terminal without descriptors: what it woke the program for.
  void takeWakes();
  void takeMail();

  // Told (on whatever thread sends) when mail arrives; at once when some is already there.
  void armMail();

  void onInput(std::uint32_t events);

  void onEscTimeout();

  // Keys go to the model, or wait for its start while the terminal is being asked.
  void deliverInput(std::vector<Msg>& out, bool probeOver);

  void onEvents();

  // Handles one message.
  void handle(Msg& msg);

  template <typename Fn>
  void setScreen(Fn&& fn) {
    fn();
    screenChanged = true;
  }

  void addTick(Clock::time_point when, std::function<Msg(Clock::time_point)> fn);

  void onTick(Clock::time_point when, const std::function<Msg(Clock::time_point)>& fn);

  // Rendering --------------------------------------------------------------------------------

  // Brings the terminal to what the model shows, at most `fps` times a second, and only once the
  // previous output is out: a slow client gets the latest frame, never a queue of them.
  void render();

  // The bytes that bring the renderer to the wanted modes and, with a view, to that frame.
  std::string draw(const std::optional<std::string>& view);
  std::string lastView;

  // Writes what is pending as far as the terminal takes it without waiting.
  void flush();

  void retryLater();

  void onRoom();

  // The end ----------------------------------------------------------------------------------

  // The program is over: the last frame (unless killed or failed), the terminal's modes given
  // back, then the end once those bytes are out (or could not go out in time).
  void finish();

  void stopInput();

  // Nothing of the loop refers to the program any more; its commands stop; run() may return.
  void end();

  base::Status result() const;

  // The terminal prepared and the program handed to a loop, or why not.
  base::Status launch();
};

}  // namespace telvor::term
