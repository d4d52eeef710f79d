#pragma once
// Messages and commands of the model–update–view runtime.
//
// A `Msg` is a type-erased, immutable, cheaply copied value: any C++ type can be sent, and a
// model asks for the type it handles with `msg_as<T>()` (a pointer, null when the message holds
// another type). A `Cmd` is work that runs on the program's thread pool and reports back with one
// message (an empty message reports nothing); the stop token is signalled when the program ends,
// so long commands should watch it. A command that only waits returns an `AwaitMsg` instead of
// blocking. An empty `Cmd` is "no command".

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace telvor::term {

namespace detail {
template <typename T>
inline char kTypeTag = 0;  // not const: distinct addresses are guaranteed
}  // namespace detail

class Msg {
 public:
  Msg() = default;

  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same_v<D, Msg>>>
  Msg(T&& value)  // NOLINT(google-explicit-constructor): any value is a message
      : value_(std::make_shared<const D>(std::forward<T>(value))), tag_(&detail::kTypeTag<D>) {}

  // The held value when it is of type T, else null.
  template <typename T>
  const T* msg_as() const {
    return tag_ == &detail::kTypeTag<T> ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <typename T>
  bool is() const {
    return tag_ == &detail::kTypeTag<T>;
  }

  bool empty() const { return value_ == nullptr; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::shared_ptr<const void> value_;
  const char* tag_ = nullptr;
};

template <typename T>
const T* msg_as(const Msg& msg) {
  return msg.msg_as<T>();
}

using Cmd = std::function<Msg(std::stop_token)>;

// The program's own messages.

// The terminal's size in cells. Sent at start, on every resize, and in reply to WindowSizeCmd.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// Ends the program (after the current frame is drawn).
struct QuitMsg {};

// Several commands to run concurrently (see Batch).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// Commands to run one after another on one pool thread. Each starts as soon as the previous one's
// message is queued for the model (for an Await, as soon as its wait has begun), without waiting
// for the model to handle that message.
struct SequenceMsg {
  std::vector<Cmd> cmds;
};

struct EnterAltScreenMsg {};
struct ExitAltScreenMsg {};
struct EnableMouseCellMotionMsg {};
struct RequestWindowSizeMsg {};
struct ClearScreenMsg {};

// A timer request produced by Tick: the program calls `fn` on its timer queue at `when` and
// delivers the resulting message.
struct TickRequestMsg {
  std::chrono::steady_clock::time_point when;
  std::function<Msg(std::chrono::steady_clock::time_point)> fn;
};

// What a command returns to wait for something outside the program (the next event of a stream)
// without holding a thread meanwhile: the program calls `start` with a reply function at once,
// and the message given to it (once, from any thread, without waiting) is delivered like a
// command's. A reply after the program has ended is dropped.
struct AwaitMsg {
  std::function<void(std::function<void(Msg)> reply)> start;
};

// Runs the commands concurrently; empty commands are skipped. Nothing when none is left, the
// command itself when only one is.
Cmd Batch(std::vector<Cmd> cmds);
// Runs the commands one after another, in order; empty commands are skipped (see SequenceMsg for
// when each one starts).
Cmd Sequence(std::vector<Cmd> cmds);
// After `d`, `fn(time)` produces the message. Uses the program's timer queue: no thread sleeps.
Cmd Tick(std::chrono::steady_clock::duration d,
         std::function<Msg(std::chrono::steady_clock::time_point)> fn);
// A command that reports `msg` at once.
Cmd Send(Msg msg);

// Runs `cmd` on this thread to its one message, for callers outside a program (tests, tools):
// an Await is waited for here. Nothing when `cmd` is empty, or when `token` stops the wait.
Msg runCommand(const Cmd& cmd, std::stop_token token = {});

Cmd Quit();
Cmd EnterAltScreen();
Cmd ExitAltScreen();
Cmd EnableMouseCellMotion();
Cmd ClearScreen();
// Asks the program to send a WindowSizeMsg with the current size.
Cmd WindowSizeCmd();

}  // namespace telvor::term
