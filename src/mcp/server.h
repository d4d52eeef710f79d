#pragma once
// The Model Context Protocol server: JSON-RPC 2.0 over a line-based input and output.
//
// The reader (the thread that calls serve) answers everything but tool calls at once, so a slow
// call never delays a ping. Tool calls are checked there and then run on a small pool of workers
// (at most `maxConcurrentCalls` at once; the rest wait their turn); a cancelled call sends no
// response. All output goes through one writer thread, one whole line per message. At the end
// of the input, or when the context given to serve is cancelled, every call is cancelled, the
// stop requests they make get a shared budget, and serve returns.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "mcp/jsonrpc.h"

namespace telvor::mcp {

// What a running tool call may use.
class CallScope {
 public:
  virtual ~CallScope() = default;
  // Cancelled when the client cancels the call or the server ends.
  virtual const base::Context& context() const = 0;
  // A progress notification, when the call asked for them; nothing after its cancellation.
  virtual void progress(std::string message) = 0;
  // For the requests a cancelled call still makes (stopping an answer): outlives the call's own
  // context, but is cancelled once the server's end has given them their time.
  virtual const base::Context& cleanupContext() const = 0;
};

class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // The tools/list result.
  virtual const Json& list() const = 0;
  // Why a call cannot run (an unknown tool, invalid arguments), or nothing.
  virtual std::optional<std::string> check(std::string_view name, const Json& arguments) const = 0;
  // The call's result, or nothing when it was cancelled (no response is sent for it then).
  virtual std::optional<Json> call(std::string_view name, const Json& arguments,
                                   CallScope& scope) = 0;
};

struct ServerOptions {
  std::string version;       // serverInfo.version
  std::string instructions;  // when to use which tool
  std::size_t maxLine = std::size_t{4} << 20;
  std::size_t maxConcurrentCalls = 8;
  // For the stop requests of the calls cancelled at the end, all together.
  std::chrono::milliseconds cleanupBudget{1000};
  // For writing what is still queued at the end.
  std::chrono::milliseconds drainBudget{500};
};

// The protocol versions the server speaks; any other is answered with the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// The one protocol version with batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

class Server {
 public:
  Server(ServerOptions options, ToolHandler& tools);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves lines from `in` to `out` until the end of the input, an output nobody reads any
  // more, or the cancellation of `ctx`; then ends every call and returns.
  void serve(int in, int out, const base::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telvor::mcp
