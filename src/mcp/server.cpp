/*
 * Reads lines on the thread that calls serve(), answers what it can there and hands tool calls to
 * the scheduler. A message goes from handleLine() through classify() to dispatch(), together with
 * a Reply that either writes its own line or fills a place in a BatchReply. Each path through
 * dispatch() has to use up its Reply, if only with nothing, because a batch counts them. Workers
 * send their responses and progress through the same writer, so the end of serve() must stop the
 * workers before it closes the writer.
 */
#include "mcp/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "mcp/call_scheduler.h"
#include "mcp/line_reader.h"
#include "mcp/line_writer.h"
#include "models/json_util.h"

namespace telvor::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Where the response to one request goes: its own line, or its place in a batch's answer.
using Reply = std::function<void(std::optional<Json>)>;

// The answer to a batch: one array of the responses, written when the last one is in. Requests
// that get no response (notifications, cancelled calls) leave no entry; a batch without any
// response is not answered at all.
class BatchReply : public std::enable_shared_from_this<BatchReply> {
 public:
  explicit BatchReply(std::function<void(Json)> write) : write_(std::move(write)) {}

  // One more response to wait for.
  Reply expect() {
    {
      std::lock_guard lock(mutex_);
      ++outstanding_;
    }
    // The Reply owns the batch, so the batch lives until its last call is done, long after
    // handleLine() has returned. Each Reply is to be called once, since every call lowers the
    // count.
    return [self = shared_from_this()](std::optional<Json> response) {
      self->deliver(std::move(response));
    };
  }
  void deliver(std::optional<Json> response) {
    Json all;
    {
      std::lock_guard lock(mutex_);
      if (response) responses_.push_back(std::move(*response));
      // For a batch of a ping and a notification, the count goes to 1 for the guard, to 2 and back
      // to 1 for the ping, the same for the notification, and to 0 when the guard is released: one
      // array with one response. Without the guard, the ping alone would bring it to 0 and be
      // written too early.
      if (--outstanding_ > 0 || responses_.empty()) return;
      all = Json::array();
      for (auto& r : responses_) all.push_back(std::move(r));
      responses_.clear();
    }
    write_(std::move(all));
  }

 private:
  std::function<void(Json)> write_;
  std::mutex mutex_;
  std::vector<Json> responses_;
  std::size_t outstanding_ = 0;
};

// Lives on the worker's stack for the length of one tool call. It holds references to the call and
// the cleanup context, so a handler must not keep the scope after it returns.
class RunningCall : public CallScope {
 public:
  RunningCall(ScheduledCall& call, std::optional<Json> progressToken, const base::Context& cleanup,
              std::function<void(Json)> notify)
      : call_(call),
        token_(std::move(progressToken)),
        cleanup_(cleanup),
        notify_(std::move(notify)) {}

  const base::Context& context() const override { return call_.context; }
  const base::Context& cleanupContext() const override { return cleanup_; }
  void progress(std::string message) override {
    if (!token_ || call_.context.done()) return;
    Json params = Json::object();
    params["progressToken"] = *token_;
    // Counts up from 1, so each notification of a call carries a higher value than the one before.
    params["progress"] = ++count_;
    params["message"] = std::move(message);
    notify_(notificationMessage("notifications/progress", std::move(params)));
  }

 private:
  ScheduledCall& call_;
  std::optional<Json> token_;
  const base::Context& cleanup_;
  std::function<void(Json)> notify_;
  int64_t count_ = 0;
};

// A version from the list is returned as asked, so "2025-03-26" gives "2025-03-26". Missing
// params, a value that is not text or an unknown version all give the first entry, "2025-06-18".
std::string negotiate(const Json& params) {
  if (params.is_object()) {
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string()) {
      for (auto known : kProtocolVersions) {
        if (*asked == known) return std::string(known);
      }
    }
  }
  return std::string(kProtocolVersions[0]);
}

}  // namespace

struct Server::Impl {
  // `o` has been moved from by the time the scheduler is built, so the limit is read from
  // `options`, which must therefore be declared before it.
  Impl(ServerOptions o, ToolHandler& t)
      : options(std::move(o)), tools(t), scheduler(options.maxConcurrentCalls) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    callsBase = ctx;
    endCalls = cancel;
    // Separate from callsBase, so that at the end the calls can be cancelled first while their
    // cleanup requests still go through.
    auto [cleanupCtx, cancelCleanupCtx] = base::withCancel(base::Context::background());
    cleanup = cleanupCtx;
    cancelCleanup = cancelCleanupCtx;
  }

  ServerOptions options;
  ToolHandler& tools;
  CallScheduler scheduler;
  std::unique_ptr<LineWriter> writer;
  std::string version;  // negotiated; empty before initialize
  base::Context callsBase = base::Context::background();
  base::CancelFunc endCalls;
  base::Context cleanup = base::Context::background();
  base::CancelFunc cancelCleanup;

  // Called by the reader and by the workers; send() does the locking. It needs the writer that
  // serve() creates.
  void write(const Json& message) { writer->send(encodeLine(message)); }

  Reply single() {
    return [this](std::optional<Json> response) {
      if (response) write(*response);
    };
  }

  void handleLine(std::string_view line) {
    if (base::trimSpace(line).empty()) return;
    auto parsed = models::parseJson(line);
    if (!parsed) {
      write(errorMessage(nullptr, kParseError, "Parse error: " + parsed.error().message()));
      return;
    }
    if (!parsed->is_array()) {
      dispatch(classify(*parsed), single());
      return;
    }
    // Before initialize the version is empty, so a batch is refused then too. The whole batch gets
    // one error with a null id, and none of its members run.
    if (version != kBatchProtocolVersion) {
      write(errorMessage(nullptr, kInvalidRequest,
                         "Invalid Request: batches are not supported under protocol version " +
                             (version.empty() ? std::string("(none negotiated)") : version)));
      return;
    }
    if (parsed->empty()) {
      write(errorMessage(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
      return;
    }
    auto batch = std::make_shared<BatchReply>([this](Json all) { write(all); });
    Reply guard = batch->expect();  // keeps the batch open until every member is dispatched
    for (const auto& member : *parsed) dispatch(classify(member), batch->expect());
    guard(std::nullopt);
  }

  void dispatch(const Incoming& in, Reply reply) {
    switch (in.kind) {
      case Incoming::Kind::Invalid:
        reply(errorMessage(in.id, kInvalidRequest, "Invalid Request: " + in.problem));
        return;
      case Incoming::Kind::Response:
        // The server sends no requests of its own, so a response has nothing to match. The empty
        // reply only releases its place in a batch.
        reply(std::nullopt);
        return;
      case Incoming::Kind::Notification:
        notification(in);
        reply(std::nullopt);
        return;
      case Incoming::Kind::Request:
        break;
    }
    if (base::log::enabled(base::log::Level::Debug)) {
      base::log::debug("mcp request", {{"method", in.method}, {"id", idKey(in.id)}});
    }
    if (in.method == "initialize") {
      // Must come before initializeResult(), which reports the stored version. Only the reader's
      // thread touches it, so it needs no lock.
      version = negotiate(in.params);
      reply(resultMessage(in.id, initializeResult()));
    } else if (in.method == "ping") {
      reply(resultMessage(in.id, Json::object()));
    } else if (in.method == "tools/list") {
      reply(resultMessage(in.id, tools.list()));
    } else if (in.method == "tools/call") {
      callTool(in, std::move(reply));
    } else {
      reply(errorMessage(in.id, kMethodNotFound, "Method not found: " + in.method));
    }
  }

  void notification(const Incoming& in) {
    if (in.method != "notifications/cancelled" || !in.params.is_object()) return;
    const auto id = in.params.find("requestId");
    if (id == in.params.end() || !(id->is_string() || id->is_number_integer())) return;
    if (base::log::enabled(base::log::Level::Debug)) {
      base::log::debug("mcp cancel", {{"id", idKey(*id)}});
    }
    // Built with the same idKey() as in callTool(), so the text "7" does not cancel the call with
    // the number 7.
    scheduler.cancel(idKey(*id));
  }

  Json initializeResult() const {
    Json result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", "telvor-cli"}, {"version", options.version}};
    result["instructions"] = options.instructions;
    return result;
  }

  void callTool(const Incoming& in, Reply reply) {
    if (!in.params.is_object()) {
      reply(
          errorMessage(in.id, kInvalidParams, "Invalid params: tools/call needs the tool's name"));
      return;
    }
    const auto name = in.params.find("name");
    if (name == in.params.end() || !name->is_string()) {
      reply(errorMessage(in.id, kInvalidParams, "Invalid params: \"name\" must be a string"));
      return;
    }
    Json arguments = Json::object();
    if (const auto args = in.params.find("arguments");
        args != in.params.end() && !args->is_null()) {
      if (!args->is_object()) {
        reply(
            errorMessage(in.id, kInvalidParams, "Invalid params: \"arguments\" must be an object"));
        return;
      }
      arguments = *args;
    }
    const std::string tool = name->get<std::string>();
    if (base::log::enabled(base::log::Level::Debug))
      base::log::debug("mcp tool call", {{"tool", tool}});
    // Runs on the reader's thread, so a refused call is answered at once and never takes a worker.
    if (auto problem = tools.check(tool, arguments)) {
      reply(errorMessage(in.id, kInvalidParams, "Invalid params: " + *problem));
      return;
    }
    std::optional<Json> progressToken;
    if (const auto meta = in.params.find("_meta"); meta != in.params.end() && meta->is_object()) {
      const auto token = meta->find("progressToken");
      if (token != meta->end() && (token->is_string() || token->is_number_integer()))
        progressToken = *token;
    }

    auto call = std::make_shared<ScheduledCall>(idKey(in.id), callsBase);
    // The id, tool and arguments are captured by value because `in` is gone once the reader moves
    // on, while the call may still be waiting. The call itself arrives as `self`: capturing `call`
    // would make the shared pointer own itself and never be freed.
    call->run = [this, id = in.id, tool, arguments = std::move(arguments), progressToken,
                 reply](ScheduledCall& self) mutable -> std::function<void()> {
      RunningCall scope(self, progressToken, cleanup, [this](Json n) { write(n); });
      auto result = tools.call(tool, arguments, scope);
      // The response is returned as a function rather than sent here. A cancelled call still
      // replies with nothing, or its batch would wait for it forever.
      if (!result || self.cancelled) return [reply] { reply(std::nullopt); };
      return [reply, response = resultMessage(id, std::move(*result))]() mutable {
        reply(std::move(response));
      };
    };
    call->dropped = [reply] { reply(std::nullopt); };
    switch (scheduler.add(call)) {
      case CallScheduler::Added::Queued:
        return;
      case CallScheduler::Added::DuplicateID:
        // Ids are compared as keys among the scheduled calls; a ping with the same id does not
        // collide, as it never reaches the scheduler.
        reply(errorMessage(in.id, kInvalidRequest,
                           "Invalid Request: request id " + idKey(in.id) + " is already in use"));
        return;
      case CallScheduler::Added::Stopping:
        reply(std::nullopt);
        return;
    }
  }
};

Server::Server(ServerOptions options, ToolHandler& tools)
    : impl_(std::make_unique<Impl>(std::move(options), tools)) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Server::~Server() = default;

void Server::serve(int in, int out, const base::Context& ctx) {
  Impl& s = *impl_;
  LineReader reader(in, s.options.maxLine);
  // A broken output wakes the reader, which would otherwise wait for input whose answers nobody
  // can get. The callback refers to the local reader, so the writer has to be gone before serve()
  // returns.
  s.writer = std::make_unique<LineWriter>(out, [&reader] { reader.wake(); });
  {
    auto wake = ctx.onCancel([&reader] { reader.wake(); });
    std::string line;
    for (;;) {
      const auto status = reader.next(line);
      if (status == LineReader::Status::Line) {
        s.handleLine(line);
      } else if (status == LineReader::Status::TooLong) {
        // The id is null because the line was dropped without being parsed. Reading goes on with
        // the next line.
        s.write(errorMessage(
            nullptr, kParseError,
            fmt::format("Parse error: message longer than {} bytes", s.options.maxLine)));
      } else {
        // End and Woken both lead here: the input ended, `ctx` was cancelled or the output broke.
        break;
      }
    }
  }
  // Every call ends now; the stop requests of the cancelled answers share one budget.
  const auto begin = Clock::now();
  // The order matters. Calls are cancelled first, their cleanup requests have until begin +
  // cleanupBudget, and then cancelCleanup() ends those too, so that join() is not held up by them.
  // The writer finishes last, because send() drops lines once finish() has begun; its budget
  // starts only after the join. With the defaults that is 1000 ms for cleanup and then 500 ms for
  // output.
  s.endCalls();
  s.scheduler.stop(begin + s.options.cleanupBudget);
  s.cancelCleanup();
  s.scheduler.join();
  s.writer->finish(Clock::now() + s.options.drainBudget);
  s.writer.reset();
}

}  // namespace telvor::mcp
