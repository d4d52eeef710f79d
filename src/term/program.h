#pragma once
// The model–update–view program loop.
//
// A `Model` is updated in place by the one program that runs it: `Init` once, then `Update` for
// every message, and `View` whenever a frame is due. All three are called on the program's loop
// thread (see term/loop.h: a fixed set shared by every program of the process), one at a time;
// the same thread reads the terminal's input, fires the program's timers (Tick) and writes its
// frames without waiting. `run()` blocks its caller until the program is over. Commands returned
// by `Init`/`Update` run on the process's shared pool (base::WorkPool); background work must
// capture copies of what it needs, never the model.
//
// `Program::run()` prepares the terminal, runs until the model quits (the `Quit` command), the
// program is killed (`kill()`), a terminating signal arrives, or an exception escapes the model,
// and in every case restores the terminal before it returns. Frames are drawn at most `fps`
// times a second from the latest view only. When the program ends, pending commands are asked to
// stop (their stop token) and their messages are dropped; the program does not wait for them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "term/key.h"
#include "term/msg.h"
#include "term/renderer.h"
#include "term/terminal.h"
#include "term/terminal_traits.h"

namespace telvor::term {

class Model {
 public:
  virtual ~Model() = default;
  // What the program found out about its terminal; called once, before Init.
  virtual void configure(const TerminalTraits& /*traits*/) {}
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  bool altScreen = false;             // start on the alternate screen
  MouseMode mouse = MouseMode::None;  // mouse reporting from the start
  int fps = 60;
  // How the terminal draws grapheme clusters (see Renderer::setClusterWidth); empty: as counted.
  style::ClusterWidth cellWidth{};
  std::chrono::milliseconds escTimeout{50};
  // Measure at start-up how the terminal draws emoji sequences and ambiguous-width characters,
  // and ask for its background (see term/probe.h); the model is configured with the result.
  // An explicit `cellWidth` wins over the measured widths. The wait is a state of the program
  // on its loop, not a blocked thread: other programs of the loop go on meanwhile.
  bool probeTerminal = false;
  // How long the start waits for a terminal that answers none of the probe's queries.
  std::chrono::milliseconds probeTimeout{300};
};

// The program ended because of kill().
class ProgramKilledError : public base::ErrorBase {
 public:
  std::string message() const override { return "program was killed"; }
};

// The program ended because of a terminating signal.
class ProgramSignalError : public base::ErrorBase {
 public:
  explicit ProgramSignalError(int signal) : signal_(signal) {}
  std::string message() const override;
  int signal() const { return signal_; }

 private:
  int signal_;
};

class Program {
 public:
  Program(Model& model, TerminalIO& io, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until the end; restores the terminal on every path. An error for kill(), a signal, an
  // exception escaping the model, or a terminal that could not be prepared.
  base::Status run();

  // Starts the program and returns at once, with no thread waiting on it: `onDone` gets what
  // run() would return, on the program's loop thread, once the program is over and the terminal
  // restored (so what it writes comes after the terminal's modes were given back). An error, and
  // no call of `onDone`, when the program could not start. A program is run or started once.
  // The Program object may be destroyed inside `onDone`.
  using DoneFn = std::function<void(base::Status)>;
  base::Status start(DoneFn onDone);

  // Delivers a message to the model. From any thread but the program's own, before or during
  // run(); dropped after. The program holds a bounded number of undelivered messages: beyond
  // that, Send waits for the model to catch up (or for the program to end).
  void Send(Msg msg);
  // Ends the program as the Quit command does.
  void quit();
  // Ends the program at once (no final frame); run() returns ProgramKilledError.
  void kill();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the loop that runs it
};

}  // namespace telvor::term
