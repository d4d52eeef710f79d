// The transport's bounds on what it reads, and its handler callbacks failing: libcurl calls them
// from C, where an exception must not go.

#include "api/transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/errors.h"
#include "support/env.h"
#include "support/fake.h"

namespace telvor::api {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Chunk;
using telvor::testing::Route;

Route answerOf(int status, std::size_t size, bool chunked) {
  Route r;
  r.method = "GET";
  r.path = "/api/answer";
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // A JSON value padded with blanks to the size wanted.
  std::string body = "[" + std::string(size - 2, ' ') + "]";
  if (chunked) {
    r.chunks = {Chunk{std::move(body), 0}};
  } else {
    r.body = std::move(body);
  }
  return r;
}

class AnswerLimits : public telvor::testing::ServerTest {
 protected:
  base::Result<HttpResult> get() {
    Client client(server.url() + "/api", "pat");
    return client.doJSON(base::Context::background(), "GET", "/answer", nullptr);
  }
};

TEST_F(AnswerLimits, SuccessfulAnswersAreReadUpTo64MiB) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;  // else announced by its length
    bool tooLarge;
  };
  for (const auto& c : {Case{"exactly the limit, announced", kMaxAnswerBytes, false, false},
                        Case{"exactly the limit, chunked", kMaxAnswerBytes, true, false},
                        Case{"a byte more, announced", kMaxAnswerBytes + 1, false, true},
                        Case{"a byte more, chunked", kMaxAnswerBytes + 1, true, true}}) {
    SCOPED_TRACE(c.name);
    server.setRoutes({answerOf(200, c.size, c.chunked)});
    auto answer = get();
    if (c.tooLarge) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is<ResponseTooLargeError>());
      EXPECT_EQ(answer.error().message(), "response too large (over 64 MiB)");
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->body.size(), c.size);
    }
  }
}

TEST_F(AnswerLimits, ARefusalKeepsItsFirstMiBAsDetail) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    server.setRoutes({answerOf(500, 3 * kMaxErrorBodyBytes, chunked)});
    auto answer = get();
    ASSERT_FALSE(answer);
    const auto* api = answer.error().as<TelvorAPIError>();
    ASSERT_NE(api, nullptr) << answer.error().message();
    EXPECT_EQ(api->StatusCode, 500);
    EXPECT_EQ(api->Detail, "[" + std::string(kMaxErrorBodyBytes - 1, ' '));
  }
}

// --- Handler callbacks that throw ---------------------------------------------------------------

enum class Throws { OnHead, OnBody, OnResume };

struct ThrowCase {
  const char* name;
  Throws where;
  bool outOfMemory;  // std::bad_alloc, else a runtime_error
  std::string reason;
};

class HandlerFaults : public telvor::testing::ServerTest,
                      public ::testing::WithParamInterface<ThrowCase> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    Route r;
    r.path = "/answer";
    r.headers = {{"Content-Type", "application/json"}};
    // Two pieces, so that a transfer paused after the first has more to resume for.
    r.chunks = {Chunk{"[1,", 0}, Chunk{"2]", 100}};
    server.setRoutes({r});
  }
  HttpRequest request() const {
    HttpRequest r;
    r.method = "GET";
    r.url = server.url() + "/answer";
    r.timeout = 10s;
    return r;
  }
};

[[noreturn]] void raise(const ThrowCase& c) {
  if (c.outOfMemory) throw std::bad_alloc();
  throw std::runtime_error("handler gave up");
}

TEST_P(HandlerFaults, FailTheTransferAndLeaveTheTransportWorking) {
  const auto& c = GetParam();
  auto transport = Transport::create();
  std::promise<TransferOutcome> done;
  TransferHandler handler;
  handler.onHead = [&c](Transfer&, const HttpResponseHead&) {
    if (c.where == Throws::OnHead) raise(c);
  };
  handler.onBody = [&c](Transfer& t, std::string_view) {
    if (c.where == Throws::OnBody) raise(c);
    if (c.where == Throws::OnResume) {
      t.pause();
      // From another thread, as a consumer that has made room would.
      std::thread([&t] {
        std::this_thread::sleep_for(20ms);
        t.resume();
      }).detach();
    }
  };
  handler.onResume = [&c](Transfer&) -> bool {
    if (c.where == Throws::OnResume) raise(c);
    return true;
  };
  handler.onDone = [&done](const TransferOutcome& outcome) { done.set_value(outcome); };
  transport->start(base::Context::background(), request(), std::move(handler));
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const TransferOutcome outcome = future.get();
  EXPECT_EQ(outcome.kind, TransferOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error,
            "Get \"" + server.url() + "/answer\": response handling failed: " + c.reason);

  // The same transport, and so its worker thread, serves the next transfer.
  const auto next = transport->perform(base::Context::background(), request());
  EXPECT_EQ(next.outcome.kind, TransferOutcome::Kind::Completed) << next.outcome.error;
  EXPECT_EQ(next.body, "[1,2]");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerFaults,
    ::testing::Values(ThrowCase{"head", Throws::OnHead, false, "handler gave up"},
                      ThrowCase{"head_out_of_memory", Throws::OnHead, true, "out of memory"},
                      ThrowCase{"body", Throws::OnBody, false, "handler gave up"},
                      ThrowCase{"body_out_of_memory", Throws::OnBody, true, "out of memory"},
                      ThrowCase{"resume", Throws::OnResume, false, "handler gave up"},
                      ThrowCase{"resume_out_of_memory", Throws::OnResume, true, "out of memory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last callback has nobody left to tell but the log.
TEST_F(HandlerFaults, ADoneCallbackThatThrowsIsLogged) {
  auto transport = Transport::create();
  std::promise<void> reached;
  TransferHandler handler;
  handler.onDone = [&reached](const TransferOutcome&) {
    reached.set_value();
    throw std::bad_alloc();
  };
  ::testing::internal::CaptureStderr();
  transport->start(base::Context::background(), request(), std::move(handler));
  ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
  const auto next = transport->perform(base::Context::background(), request());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(next.body, "[1,2]");
  EXPECT_NE(logged.find("transfer handler failed"), std::string::npos) << logged;
  EXPECT_NE(logged.find("response handling failed: out of memory"), std::string::npos) << logged;
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer ends a child that starts threads after fork
// A process at its task limit (a container's, systemd's TasksMax) cannot start the transport's
// thread: that request fails with a reason, and once the limit allows it the next one starts it.
TEST(TransportThread, ATaskLimitFailsTheRequestInsteadOfThrowing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit binds no one with root's rights, so the child gives them up first.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(11);
    HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:1/api/version";  // nothing listens: no server is needed
    auto transport = Transport::create();
    const auto limited = transport->perform(base::Context::background(), request);
    if (limited.outcome.kind != TransferOutcome::Kind::Failed) ::_exit(12);
    if (limited.outcome.error !=
        "Get \"http://127.0.0.1:1/api/version\": cannot start the transfer thread: Resource "
        "temporarily unavailable")
      ::_exit(13);
    limit.rlim_cur = hard;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(14);
    const auto next = transport->perform(base::Context::background(), request);
    if (next.outcome.error.find("thread") != std::string::npos) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's exit codes above";
}
#endif

}  // namespace
}  // namespace telvor::api
