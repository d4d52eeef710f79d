#pragma once
// Cancellation contexts: a cancellation flag plus an optional deadline, derived from a parent.
//
// A Context is cheap to copy and safe to check from any thread. Cancelling a parent cancels every
// context derived from it; a derived deadline never lies after its parent's. Blocking code either
// registers a callback with `onCancel` (to wake itself at once) or waits with the deadline in mind.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace telvor::base {

using Clock = std::chrono::steady_clock;

// The error of a context that was cancelled outright.
class CanceledError : public ErrorBase {
 public:
  std::string message() const override { return "context canceled"; }
};

// The error of a context whose deadline has passed.
class DeadlineExceededError : public ErrorBase {
 public:
  std::string message() const override { return "context deadline exceeded"; }
};

// Unregisters its callback when destroyed; the callback never runs after that.
using CancelRegistration = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();

  bool cancelled() const;
  bool deadlineExceeded() const;
  bool done() const { return cancelled() || deadlineExceeded(); }
  std::optional<Clock::time_point> deadline() const;
  std::stop_token token() const;

  // Why the context is done, or nothing while it is still live.
  std::optional<Error> err() const;

  // Runs `fn` once when the context is cancelled (at once if it already is). Deadlines do not
  // trigger it; waiters bound their waits by `deadline()` instead.
  CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  friend std::pair<Context, std::function<void()>> withCancel(const Context&);
  friend std::pair<Context, std::function<void()>> withDeadline(const Context&, Clock::time_point);

  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

// While alive, the given signals are caught instead of ending the process, and the first one
// cancels `context()`. The previous signal dispositions come back on destruction, which also
// cancels the context.
class SignalScope {
 public:
  SignalScope(const Context& parent, std::initializer_list<int> signals);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  const Context& context() const { return context_; }

 private:
  struct Impl;
  static void watchSignals(Impl& impl);
  std::unique_ptr<Impl> impl_;
  Context context_;
};

}  // namespace telvor::base
