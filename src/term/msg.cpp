/*
 * Builds commands, most of which do no work themselves but return a message that the program's
 * update loop acts on. Batch and Sequence drop empty commands first and wrap two or more in a
 * message; a single one is returned as it is, and none gives a null command, which the program
 * ignores.
 */
#include "term/msg.h"

namespace telvor::term {

namespace {

std::vector<Cmd> nonEmpty(std::vector<Cmd> cmds) {
  std::vector<Cmd> out;
  out.reserve(cmds.size());
  for (auto& c : cmds)
    if (c) out.push_back(std::move(c));
  return out;
}

Cmd constant(Msg msg) {
  return [msg = std::move(msg)](std::stop_token) { return msg; };
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) {
  auto valid = nonEmpty(std::move(cmds));
  if (valid.empty()) return nullptr;
  if (valid.size() == 1) return std::move(valid.front());
  return constant(BatchMsg{std::move(valid)});
}

Cmd Sequence(std::vector<Cmd> cmds) {
  auto valid = nonEmpty(std::move(cmds));
  if (valid.empty()) return nullptr;
  if (valid.size() == 1) return std::move(valid.front());
  return constant(SequenceMsg{std::move(valid)});
}

Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  // The deadline is computed when the command runs, not when Tick is called, so time spent waiting
  // for a worker adds to `d`.
  return [d, fn = std::move(fn)](std::stop_token) -> Msg {
    return TickRequestMsg{std::chrono::steady_clock::now() + d, fn};
  };
}

Cmd Send(Msg msg) { return constant(std::move(msg)); }

Cmd Quit() { return constant(QuitMsg{}); }
Cmd EnterAltScreen() { return constant(EnterAltScreenMsg{}); }
Cmd ExitAltScreen() { return constant(ExitAltScreenMsg{}); }
Cmd EnableMouseCellMotion() { return constant(EnableMouseCellMotionMsg{}); }
Cmd EnableMouseAllMotion() { return constant(EnableMouseAllMotionMsg{}); }
Cmd DisableMouse() { return constant(DisableMouseMsg{}); }
Cmd ClearScreen() { return constant(ClearScreenMsg{}); }
Cmd WindowSizeCmd() { return constant(RequestWindowSizeMsg{}); }

}  // namespace telvor::term
