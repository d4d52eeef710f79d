#include "api/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "api/curl_options.h"
#include "base/exception_text.h"
#include "base/log.h"
#include "base/text.h"

namespace telvor::api {

namespace {

using base::Clock;

constexpr long kReceiveBufferBytes = 256L * 1024;

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodTitle(std::string_view method) {
  std::string out = base::toLowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

class Engine;

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(Engine& engine, base::Context ctx, HttpRequest request, TransferHandler handler)
      : engine_(engine),
        ctx_(std::move(ctx)),
        request_(std::move(request)),
        handler_(std::move(handler)) {}
  ~CurlTransfer() override;

  void pause() override {
    if (!paused_ && easy_) {
      paused_ = true;
      curl_easy_pause(easy_, CURLPAUSE_RECV);
    }
  }
  void resume() override;

  // Worker thread: creates the easy handle. Returns false when the transfer cannot start.
  bool setup(std::string& error);
  // libcurl's header and write callbacks: how much of the data was taken (less ends the
  // transfer).
  std::size_t onHeader(std::string_view line) noexcept;
  std::size_t onBody(std::string_view chunk) noexcept;
  // Worker thread, once libcurl is done: a body-less answer has its head delivered only now.
  void completeHead() noexcept {
    guarded([this] { deliverHead(); });
  }
  void finish(TransferOutcome outcome) noexcept;
  // Worker thread: runs a requested resume.
  void applyResume() noexcept;
  void finishEarly() override { stopEarly_ = true; }

  CURL* easy() const { return easy_; }
  const base::Context& ctx() const { return ctx_; }
  const HttpRequest& request() const { return request_; }
  bool headDelivered() const { return headDelivered_; }
  bool stoppedEarly() const { return stopEarly_; }
  bool deadlineLimited() const { return deadlineLimited_; }
  const char* errorBuffer() const { return errbuf_; }
  // A handler callback threw: the transfer has failed, for this reason.
  bool failed() const { return failed_; }
  std::string failureText() const {
    return failure_.empty() ? "response handling failed" : "response handling failed: " + failure_;
  }

  base::CancelRegistration cancelRegistration;
  std::atomic<bool> resumeRequested{false};

 private:
  void setTimeout();
  void setMethodAndBody();
  void deliverHead();
  void takeHeaderLine(std::string_view line);
  // Runs handler code. An exception must reach neither libcurl, a C library, nor the worker's
  // loop: it fails the transfer instead. False when it threw.
  template <typename F>
  bool guarded(F&& f) noexcept {
    try {
      f();
      return true;
    } catch (...) {
      failed_ = true;
      noteFailure(base::currentExceptionText());
      return false;
    }
  }
  void noteFailure(const char* reason) noexcept;

  Engine& engine_;
  base::Context ctx_;
  HttpRequest request_;
  TransferHandler handler_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool paused_ = false;
  bool headDelivered_ = false;
  bool stopEarly_ = false;
  bool deadlineLimited_ = false;
  bool done_ = false;
  bool failed_ = false;
  std::string failure_;
  HttpResponseHead head_;
};

// The worker: owns the multi handle and every running transfer. Shared with its own thread, so
// the thread can outlive the Transport that asked it to stop.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  // The worker now rather than with the first transfer; a failure is left to that transfer.
  void startEarly() {
    std::lock_guard lock(mutex_);
    if (!started_) (void)startWorkerLocked();
  }

  void submit(std::shared_ptr<CurlTransfer> transfer) {
    std::string failure;
    {
      std::lock_guard lock(mutex_);
      if (!started_) failure = startWorkerLocked();
      if (failure.empty()) incoming_.push_back(transfer);
    }
    if (!failure.empty()) {
      TransferOutcome outcome;
      outcome.kind = TransferOutcome::Kind::Failed;
      outcome.error = describeFailure(transfer->request(), failure);
      return transfer->finish(outcome);
    }
    wake();
  }

  void requestCancel(CurlTransfer* transfer) {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(transfer);
    }
    wake();
  }

  void requestResume() { wake(); }

  void shutdown() {
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      worker = std::move(worker_);
    }
    wake();
    if (!worker.joinable()) return;
    // A transport released from one of its own callbacks must not join its own thread.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

 private:
  // The worker starts with the first transfer. Where no thread can be made (a process or
  // container at its task limit) that transfer fails and the next one tries again: the caller
  // gets an error, not an exception from inside whatever it was doing.
  std::string startWorkerLocked() {
    ensureCurlInitialised();
    if (!multi_) multi_ = curl_multi_init();
    if (!multi_) return "cannot create the transfer pool";
    try {
      worker_ = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error& e) {
      return fmt::format("cannot start the transfer thread: {}", e.code().message());
    }
    started_ = true;
    return {};
  }

  void wake() {
    std::lock_guard lock(mutex_);
    if (multi_) curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<CurlTransfer>> incoming;
      std::vector<CurlTransfer*> cancels;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        cancels.swap(cancels_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& t : incoming) t->finish(cancelledOutcome(*t));
        std::vector<std::shared_ptr<CurlTransfer>> all;
        for (auto& [easy, t] : active_) all.push_back(t);
        for (auto& t : all) retire(t, cancelledOutcome(*t));
        return;
      }
      for (auto& t : incoming) begin(std::move(t));
      for (CurlTransfer* raw : cancels) {
        if (auto it = findActive(raw); it != active_.end())
          retire(it->second, cancelledOutcome(*raw));
      }
      // Transfers whose context ended while we were busy, or whose handler failed on resuming.
      std::vector<std::pair<std::shared_ptr<CurlTransfer>, TransferOutcome>> ended;
      for (auto& [easy, t] : active_) {
        if (t->ctx().cancelled()) {
          ended.emplace_back(t, cancelledOutcome(*t));
          continue;
        }
        if (t->resumeRequested.exchange(false)) t->applyResume();
        if (t->failed()) ended.emplace_back(t, failedOutcome(*t));
      }
      for (auto& [t, outcome] : ended) retire(t, std::move(outcome));

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        retire(t, outcomeFor(*t, msg->data.result));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>>::iterator findActive(CurlTransfer* raw) {
    return std::find_if(active_.begin(), active_.end(),
                        [raw](auto& kv) { return kv.second.get() == raw; });
  }

  void begin(std::shared_ptr<CurlTransfer> t) {
    if (t->ctx().cancelled()) return t->finish(cancelledOutcome(*t));
    if (t->ctx().deadlineExceeded()) {
      TransferOutcome outcome;
      outcome.kind = TransferOutcome::Kind::TimedOut;
      outcome.error = describeFailure(t->request(), "context deadline exceeded");
      return t->finish(outcome);
    }
    std::string error;
    if (!t->setup(error)) {
      TransferOutcome outcome;
      outcome.kind = TransferOutcome::Kind::Failed;
      outcome.error = describeFailure(t->request(), error);
      return t->finish(outcome);
    }
    curl_multi_add_handle(multi_, t->easy());
    CurlTransfer* raw = t.get();
    active_.emplace(t->easy(), t);
    raw->cancelRegistration = raw->ctx().onCancel([this, raw] { requestCancel(raw); });
  }

  void retire(std::shared_ptr<CurlTransfer> t, TransferOutcome outcome) {
    t->cancelRegistration.reset();
    curl_multi_remove_handle(multi_, t->easy());
    active_.erase(t->easy());
    // Cancellations queued for this transfer refer to it by address: drop them before it goes.
    {
      std::lock_guard lock(mutex_);
      std::erase(cancels_, t.get());
    }
    t->finish(std::move(outcome));
  }

  static TransferOutcome cancelledOutcome(const CurlTransfer& t) {
    TransferOutcome outcome;
    outcome.kind = TransferOutcome::Kind::Cancelled;
    outcome.headersReceived = t.headDelivered();
    outcome.error = describeFailure(t.request(), "context canceled");
    return outcome;
  }

  static TransferOutcome failedOutcome(const CurlTransfer& t) {
    TransferOutcome outcome;
    outcome.kind = TransferOutcome::Kind::Failed;
    outcome.headersReceived = t.headDelivered();
    outcome.error = describeFailure(t.request(), t.failureText());
    return outcome;
  }

  static TransferOutcome outcomeFor(CurlTransfer& t, CURLcode code) {
    if (!t.failed() && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stoppedEarly()))) {
      t.completeHead();
      if (!t.failed()) {
        TransferOutcome outcome;
        outcome.headersReceived = true;
        outcome.kind = TransferOutcome::Kind::Completed;
        return outcome;
      }
    }
    if (t.failed()) return failedOutcome(t);
    TransferOutcome outcome;
    outcome.headersReceived = t.headDelivered();
    std::string what = t.errorBuffer()[0] ? t.errorBuffer() : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      outcome.kind = TransferOutcome::Kind::TimedOut;
      if (t.deadlineLimited() && t.ctx().deadlineExceeded()) what = "context deadline exceeded";
    } else if (t.ctx().cancelled()) {
      outcome.kind = TransferOutcome::Kind::Cancelled;
      what = "context canceled";
    } else {
      outcome.kind = TransferOutcome::Kind::Failed;
      // The address in the message is the server's: say when it was the proxy's TLS that failed.
      long proxyVerify = 0;
      if (curl_easy_getinfo(t.easy(), CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify) == CURLE_OK &&
          proxyVerify != X509_V_OK)
        what = "HTTPS proxy: " + what;
    }
    outcome.error = describeFailure(t.request(), what);
    return outcome;
  }

  std::mutex mutex_;
  CURLM* multi_ = nullptr;
  std::thread worker_;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<std::shared_ptr<CurlTransfer>> incoming_;
  std::vector<CurlTransfer*> cancels_;
  // Worker thread only.
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;

  friend class CurlTransfer;
};

extern "C" size_t curlWrite(char* data, size_t size, size_t count, void* user) {
  return static_cast<CurlTransfer*>(user)->onBody(std::string_view(data, size * count));
}

extern "C" size_t curlHeader(char* data, size_t size, size_t count, void* user) {
  return static_cast<CurlTransfer*>(user)->onHeader(std::string_view(data, size * count));
}

CurlTransfer::~CurlTransfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
}

void CurlTransfer::resume() {
  resumeRequested.store(true);
  engine_.requestResume();
}

bool CurlTransfer::setup(std::string& error) {
  easy_ = curl_easy_init();
  if (!easy_) {
    error = "cannot create transfer";
    return false;
  }
  // libcurl would guess "http" for an address without a scheme and so reach a host the user
  // never named as a web address; only the two web schemes are ever spoken.
  if (const std::string scheme = urlScheme(request_.url); scheme != "http" && scheme != "https") {
    error = fmt::format("unsupported protocol scheme \"{}\"", scheme);
    return false;
  }
  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  // Large reads: a long answer then costs far fewer system calls and thread hand-overs. libcurl
  // still passes on whatever has arrived at once, so nothing waits for the buffer to fill.
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, curlHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  setTrustAndProxy(easy_, request_.url);
  setTimeout();
  setMethodAndBody();
  headers_ = exactHeaders(request_.headers);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  return true;
}

// The whole exchange, body included, is bounded by the request's time-out or the context's
// deadline, whichever comes first.
void CurlTransfer::setTimeout() {
  auto timeout = request_.timeout;
  if (auto deadline = ctx_.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineLimited_ = true;
    }
  }
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

void CurlTransfer::setMethodAndBody() {
  if (request_.method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return;
  }
  // libcurl sends a request again, unasked, when a kept-alive connection turns out to be
  // closed before any answer came. The server may already have acted on it (a message sent,
  // a file stored), so a request that changes something always gets a connection of its own,
  // and a failure is reported, never repeated.
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  if (request_.method != "POST")
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  const bool hasBody = request_.body.has_value();
  if (hasBody || request_.method == "POST") {
    const std::string& body = hasBody ? *request_.body : std::string();
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, hasBody ? request_.body->data() : "");
  }
}

std::size_t CurlTransfer::onHeader(std::string_view line) noexcept {
  if (!guarded([&] { takeHeaderLine(line); })) return 0;
  // A handler that has all it needs once the headers are in ends the transfer here, so a body
  // that never comes cannot hold it up.
  return stopEarly_ ? 0 : line.size();
}

void CurlTransfer::takeHeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head_ = HttpResponseHead{};
    return;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) deliverHead();
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (base::toLowerAscii(line.substr(0, colon)) == "server") {
    head_.server = std::string(base::trimSpace(line.substr(colon + 1)));
  }
}

void CurlTransfer::deliverHead() {
  if (headDelivered_) return;
  headDelivered_ = true;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head_.status);
  char* type = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    head_.contentType = type;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
    head_.contentLength = length;
  if (handler_.onHead) handler_.onHead(*this, head_);
}

std::size_t CurlTransfer::onBody(std::string_view chunk) noexcept {
  const bool ok = guarded([&] {
    deliverHead();
    if (!stopEarly_ && handler_.onBody) handler_.onBody(*this, chunk);
  });
  // Returning less than the chunk ends the transfer; when the handler asked for that, the
  // outcome still counts as completed.
  return ok && !stopEarly_ ? chunk.size() : 0;
}

void CurlTransfer::applyResume() noexcept {
  if (!paused_) return;
  bool agreed = true;
  if (!guarded([&] { agreed = !handler_.onResume || handler_.onResume(*this); }) || !agreed) return;
  paused_ = false;
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void CurlTransfer::finish(TransferOutcome outcome) noexcept {
  if (done_) return;
  done_ = true;
  // Nobody is left to tell of a failure here but the log.
  if (!guarded([&] {
        outcome.head = head_;
        if (handler_.onDone) handler_.onDone(outcome);
      })) {
    try {
      base::log::error("transfer handler failed",
                       {{"url", request_.url}, {"error", failureText()}});
    } catch (...) {
      // The log is out of reach too; there is no one else to tell.
    }
  }
}

void CurlTransfer::noteFailure(const char* reason) noexcept {
  try {
    failure_ = reason;
  } catch (...) {
    // Not even room for the reason: the failure is reported without it.
    failure_.clear();
  }
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() : engine_(std::make_shared<Engine>()) {}
  ~CurlTransport() override { engine_->shutdown(); }

  void startWorker() override { engine_->startEarly(); }

  void start(const base::Context& ctx, HttpRequest request, TransferHandler handler) override {
    engine_->submit(
        std::make_shared<CurlTransfer>(*engine_, ctx, std::move(request), std::move(handler)));
  }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<Transport> Transport::create() {
  return std::make_shared<CurlTransport>();
}

std::string urlScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return base::toLowerAscii(url.substr(0, i));
    break;
  }
  return "";
}

std::string describeFailure(const HttpRequest& request, std::string_view what) {
  return fmt::format("{} \"{}\": {}", methodTitle(request.method), request.url, what);
}

}  // namespace telvor::api
