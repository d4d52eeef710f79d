#pragma once
// The HTTP transport: one worker thread driving one libcurl multi handle, so every transfer of a
// client shares one connection pool.
//
// Callers submit a transfer and either wait for it (`perform`) or receive its body on the worker
// thread as it arrives (`start`). Cancelling the transfer's context aborts it at once, also while
// the server is silent. Nothing here blocks the worker: a consumer that cannot take more body
// pauses its transfer and resumes it later from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace telvor::api {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
};

// What the server answered: status and content type are known once headers have arrived.
struct HttpResponseHead {
  long status = 0;
  std::string contentType;
  std::string server;          // the "Server" header
  int64_t contentLength = -1;  // the announced body length, or -1 when none was given
};

// How a transfer ended.
struct TransferOutcome {
  enum class Kind { Completed, Cancelled, TimedOut, Failed };
  Kind kind = Kind::Completed;
  bool headersReceived = false;
  HttpResponseHead head;
  std::string error;  // the transport's description, for Failed and TimedOut
};

// The most of a successful answer that is read: a longer one fails as too large, so what a
// client holds does not depend on what a server chooses to send.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
// The most of a refusal's body that is kept as its detail; the transfer ends there.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

class Transfer;

// Callbacks run on the transport's worker thread; they must not block. One that throws ends
// its transfer as failed (onDone still follows, unless it was onDone that threw).
struct TransferHandler {
  // Called once when the response headers are complete.
  std::function<void(Transfer&, const HttpResponseHead&)> onHead;
  // A piece of the body. The handler takes all of it; to stop the flow it calls `pause()`.
  std::function<void(Transfer&, std::string_view)> onBody;
  // Called after `resume()` was requested, before data flows again; return false to stay paused.
  std::function<bool(Transfer&)> onResume;
  // Called exactly once, last.
  std::function<void(const TransferOutcome&)> onDone;
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  // Worker thread only (from inside a handler callback).
  virtual void pause() = 0;
  // Worker thread only: ends the transfer as completed, taking no more of the body.
  virtual void finishEarly() = 0;
  // Any thread: asks the worker to call onResume and, if it agrees, let data flow again.
  virtual void resume() = 0;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> create();
  virtual ~Transport() = default;

  // Starts the worker thread now instead of with the first transfer: a service under a task
  // limit takes its thread before its sessions' loops may have taken every one left.
  virtual void startWorker() {}

  // Starts a transfer; the handler's callbacks run on the worker thread.
  virtual void start(const base::Context& ctx, HttpRequest request, TransferHandler handler) = 0;

  struct Collected {
    TransferOutcome outcome;
    std::string body;
    // A successful answer longer than kMaxAnswerBytes (announced or sent): the transfer ended
    // there and the body is empty.
    bool tooLarge = false;
  };
  // Runs a transfer to its end, collecting the body: a successful one up to kMaxAnswerBytes,
  // the body of any other status up to kMaxErrorBodyBytes.
  Collected perform(const base::Context& ctx, HttpRequest request);

  // Like perform, but keeps at most `limit` bytes of the body and ends the transfer there. With
  // a limit of 0, or when `headIsEnough` says so of the response head, it ends at the headers.
  Collected performLimited(const base::Context& ctx, HttpRequest request, std::size_t limit,
                           std::function<bool(const HttpResponseHead&)> headIsEnough = {});
};

// The URL's scheme as RFC 3986 reads it, lower-cased; empty when it has none
// ("telvor.example.com/api" has none, "localhost:8080/api" has "localhost").
std::string urlScheme(std::string_view url);

// "Get \"http://...\": <what happened>": how a failed transfer is described to users.
std::string describeFailure(const HttpRequest& request, std::string_view what);

}  // namespace telvor::api
