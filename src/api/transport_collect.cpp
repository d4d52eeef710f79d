// Transfers whose caller waits for the whole answer, with what of its body is kept.

#include "api/transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace telvor::api {

namespace {

// How much of a body a collected transfer keeps. Past `success` a successful answer fails as
// too large when `failOverSuccess`, or is cut there otherwise; the body of any other status is
// cut at `refusal`. A cut ends the transfer.
struct BodyLimits {
  std::size_t success;
  std::size_t refusal;
  bool failOverSuccess;
  std::function<bool(const HttpResponseHead&)> headIsEnough;
};

Transport::Collected collect(Transport& transport, const base::Context& ctx, HttpRequest request,
                             BodyLimits limits) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::size_t limit = 0;  // of the answer under way
    bool failOver = false;
    Transport::Collected result;
  };
  auto shared = std::make_shared<Shared>();
  TransferHandler handler;
  handler.onHead = [shared, limits = std::move(limits)](Transfer& transfer,
                                                        const HttpResponseHead& head) {
    const bool success = head.status >= 200 && head.status <= 299;
    shared->limit = success ? limits.success : limits.refusal;
    shared->failOver = success && limits.failOverSuccess;
    if (shared->limit == 0 || (limits.headIsEnough && limits.headIsEnough(head))) {
      transfer.finishEarly();
      return;
    }
    if (head.contentLength <= 0) return;
    const auto announced = static_cast<std::uint64_t>(head.contentLength);
    if (shared->failOver && announced > shared->limit) {
      // Too large by the server's own word: nothing of it is read.
      shared->result.tooLarge = true;
      transfer.finishEarly();
      return;
    }
    // Room for the announced body at once rather than regrowing it; never more than an answer
    // may take, as the announcement is the server's word.
    shared->result.body.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({announced, shared->limit, kMaxAnswerBytes})));
  };
  handler.onBody = [shared](Transfer& transfer, std::string_view chunk) {
    auto& body = shared->result.body;
    const std::size_t room = shared->limit - body.size();
    if (shared->failOver) {
      // One byte past the limit is enough to know: the rest is not read.
      if (chunk.size() > room) {
        shared->result.tooLarge = true;
        std::string().swap(body);
        transfer.finishEarly();
        return;
      }
    } else if (chunk.size() >= room) {
      body.append(chunk.substr(0, room));
      transfer.finishEarly();
      return;
    }
    body.append(chunk);
  };
  handler.onDone = [shared](const TransferOutcome& outcome) {
    std::lock_guard lock(shared->mutex);
    shared->result.outcome = outcome;
    shared->done = true;
    shared->cv.notify_all();
  };
  transport.start(ctx, std::move(request), std::move(handler));
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->done; });
  return std::move(shared->result);
}

}  // namespace

Transport::Collected Transport::perform(const base::Context& ctx, HttpRequest request) {
  return collect(*this, ctx, std::move(request),
                 BodyLimits{kMaxAnswerBytes, kMaxErrorBodyBytes, true, {}});
}

Transport::Collected Transport::performLimited(
    const base::Context& ctx, HttpRequest request, std::size_t limit,
    std::function<bool(const HttpResponseHead&)> headIsEnough) {
  return collect(*this, ctx, std::move(request),
                 BodyLimits{limit, limit, false, std::move(headIsEnough)});
}

}  // namespace telvor::api
