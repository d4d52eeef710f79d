/*
 * Builds commands that return a message asking the program to act: quit, switch screens, start a
 * timer or run other commands. runCommand runs one without a program and, for an AwaitMsg, blocks
 * until the reply or a stop. Other messages, BatchMsg included, are handed back as they are, not
 * carried out.
 */
#include "term/msg.h"

#include <condition_variable>
#include <mutex>
#include <optional>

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

Msg runCommand(const Cmd& cmd, std::stop_token token) {
  if (!cmd) return {};
  Msg msg = cmd(token);
  const auto* wait = msg.msg_as<AwaitMsg>();
  if (wait == nullptr || !wait->start) return msg;
  // Shared with the reply, which may come after this call has given up.
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Msg> reply;
  };
  auto slot = std::make_shared<Slot>();
  wait->start([slot](Msg reply) {
    {
      std::lock_guard lock(slot->m);
      if (!slot->reply) slot->reply = std::move(reply);
    }
    slot->cv.notify_all();
  });
  // Must be set up before the lock below is taken: with a stop already requested, the callback
  // runs right here and locks m itself. It locks so that the notice cannot fall between the
  // waiter's check and its sleep.
  std::stop_callback onStop(token, [slot] {
    std::lock_guard lock(slot->m);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->reply.has_value() || token.stop_requested(); });
  // A reply that came in wins over a stop.
  return slot->reply ? std::move(*slot->reply) : Msg{};
}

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
  return [d, fn = std::move(fn)](std::stop_token) -> Msg {
    // The time counts from when the command runs, not from when Tick was called.
    return TickRequestMsg{std::chrono::steady_clock::now() + d, fn};
  };
}

Cmd Send(Msg msg) {
  return constant(std::move(msg));
}

Cmd Quit() {
  return constant(QuitMsg{});
}
Cmd EnterAltScreen() {
  return constant(EnterAltScreenMsg{});
}
Cmd ExitAltScreen() {
  return constant(ExitAltScreenMsg{});
}
Cmd EnableMouseCellMotion() {
  return constant(EnableMouseCellMotionMsg{});
}
Cmd ClearScreen() {
  return constant(ClearScreenMsg{});
}
Cmd WindowSizeCmd() {
  return constant(RequestWindowSizeMsg{});
}

}  // namespace telvor::term
