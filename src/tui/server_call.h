#pragma once
// The chat's server calls as background commands. A call captures copies of what it needs (the
// client, its arguments), runs on the program's pool with a context that the end of the program
// cancels, and reports by one message carrying its result, value or error. Calls made only for
// their effect (stopping or renaming a session) run on the same pool and report nothing.
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/work_pool.h"
#include "term/msg.h"

namespace telvor::tui {

using ClientPtr = std::shared_ptr<const api::ClientAPI>;

// `fn(ctx)` with a context derived from `parent` that `token` cancels, so a background command
// stops with the program that started it.
template <typename Fn>
auto withStop(std::stop_token token, const base::Context& parent, Fn&& fn) {
  auto [ctx, cancel] = base::withCancel(parent);
  std::stop_callback onStop(token, [c = cancel] { c(); });
  // Cancelled on every way out, a value returned or not: the derived context must not outlive
  // the call.
  struct Release {
    base::CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  return fn(ctx);
}

// A background command running `call(client, ctx)`; `report` turns its result into the
// command's message. Without a client the call fails at once with "not connected".
template <typename Call, typename Report>
term::Cmd serverCall(ClientPtr client, Call call, Report report) {
  using Result = std::invoke_result_t<Call&, const api::ClientAPI&, const base::Context&>;
  if (!client) return term::Send(report(Result(base::fail(base::newError("not connected")))));
  return [client = std::move(client), call = std::move(call),
          report = std::move(report)](std::stop_token token) -> term::Msg {
    return report(withStop(token, base::Context::background(),
                           [&](const base::Context& ctx) { return call(*client, ctx); }));
  };
}

// The same, for a message made of the result alone.
template <typename Msg, typename Call>
term::Cmd serverCall(ClientPtr client, Call call) {
  return serverCall(std::move(client), std::move(call),
                    [](auto result) { return Msg{std::move(result)}; });
}

// Runs `call(client)` on the process's pool for its effect only, bounded by the client's own
// time-outs, whether or not the chat is still there. With no thread to be had the call (a
// courtesy to the server) is skipped and the chat goes on.
inline void callAndForget(ClientPtr client, std::function<void(const api::ClientAPI&)> call) {
  (void)base::WorkPool::shared().submit(
      [client = std::move(client), call = std::move(call)] { call(*client); });
}

}  // namespace telvor::tui
