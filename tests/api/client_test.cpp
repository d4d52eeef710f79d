/*
 * Runs the HTTP client against a scripted local server and checks both what it sends and what it
 * makes of the answers. Each test sets up routes, calls the client, then looks at the result or at
 * the requests the server recorded. The error type is the main distinction: TelvorAPIError stands
 * for an HTTP refusal or a timeout, while decoding failures, cancellation and transport failures
 * must come back without it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/client.h"
#include "api/errors.h"
#include "support/env.h"
#include "support/fake.h"

namespace telvor::api {
namespace {

using namespace std::chrono_literals;
using telvor::testing::jsonRoute;
using telvor::testing::Route;

class ClientTest : public telvor::testing::ServerTest {
 protected:
  // `suffix` is appended to the server address, which lets a test try an address with trailing
  // slashes.
  std::shared_ptr<Client> client(const std::string& key = "pat-1", std::string suffix = "") {
    return NewClient(config::TelvorCliConfig{server.url() + suffix, key, 0, {}});
  }
  telvor::testing::ScopedEnv env_{{"TELVOR_API_PREFIX", std::nullopt}};
};

TEST_F(ClientTest, SendsExactlyTheAuthenticationHeadersToTheApiBase) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.4.1"})"));
  // The three trailing slashes must vanish: the recorded path is expected to be "/api/version",
  // with no extra slash in front.
  auto version = client("pat-1", "///")->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "3.4.1");

  // An empty key must leave out both authorization headers, not send them with an empty token.
  auto anonymous = client("")->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(anonymous);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/version");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer pat-1");
  EXPECT_EQ(reqs[0].header("x-telvor-authorization"), "Bearer pat-1");
  // HTTP libraries tend to add headers like these by themselves, so their absence has to be
  // checked by name.
  for (const char* absent : {"accept", "content-type", "user-agent", "accept-encoding", "expect"}) {
    EXPECT_FALSE(reqs[0].hasHeader(absent)) << absent;
  }
  EXPECT_FALSE(reqs[1].hasHeader("authorization"));
  EXPECT_FALSE(reqs[1].hasHeader("x-telvor-authorization"));
}

TEST_F(ClientTest, JsonBodiesCarryOnlyTheirContentType) {
  server.addRoute(jsonRoute("POST", "/api/echo", 200, "{}"));
  server.addRoute(jsonRoute("POST", "/api/empty", 200, ""));
  const std::string body = R"({"a":1})";
  ASSERT_TRUE(client()->doJSON(base::Context::background(), "POST", "/echo", &body));
  // Covers two cases at once: a POST without a body, and a 200 answer with an empty body, which
  // doJSON accepts.
  ASSERT_TRUE(client()->doJSON(base::Context::background(), "POST", "/empty", nullptr));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("accept"));
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));  // no form type on a body-less POST
}

TEST_F(ClientTest, UnsuccessfulAnswersBecomeApiErrors) {
  auto html = [](int status, std::string type, std::string body) {
    Route r = jsonRoute("GET", "", status, std::move(body));
    // Drops the headers set by jsonRoute so that each case controls its content type; an empty
    // `type` sends none.
    r.headers = {};
    if (!type.empty()) r.headers.push_back({"Content-Type", type});
    return r;
  };
  const std::string htmlDetail = "server returned HTML instead of JSON — check that your server URL is correct";
  // HTML is recognised by content type even when the body is JSON (502), or by how the body
  // begins, after white space and in any letter case (500, 503). Other bodies become the detail
  // unchanged, final newline included, and 300 already counts as a failure.
  struct Case {
    Route route;
    int64_t status;
    std::string detail;
  } cases[] = {
      {html(404, "text/plain", "not here\n"), 404, "not here\n"},
      {html(502, "text/html; charset=utf-8", "{\"json\":true}"), 502, htmlDetail},
      {html(500, "", "  \n<!DOCTYPE html><p>x"), 500, htmlDetail},
      {html(503, "application/json", "<HtMl>"), 503, htmlDetail},
      {html(401, "application/json", ""), 401, ""},
      {html(422, "application/json", R"({"detail":"bad"})"), 422, R"({"detail":"bad"})"},
      {html(300, "", "multiple"), 300, "multiple"},
  };
  for (auto& c : cases) {
    c.route.path = "/api/version";
    server.setRoutes({c.route});
    auto result = client()->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(result);
    const auto* api = result.error().as<TelvorAPIError>();
    ASSERT_NE(api, nullptr) << result.error().message();
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Detail, c.detail);
    // The separator stays even without a detail, so the empty 401 reads "HTTP 401: " with a
    // trailing space.
    EXPECT_EQ(result.error().message(), "HTTP " + std::to_string(c.status) + ": " + c.detail);
  }
}

TEST_F(ClientTest, SuccessfulAnswersThatDoNotDecodeGiveTheDecoderError) {
  // With status 200 an HTML page gets no special message; like the empty body and the array, it is
  // a plain decoding failure.
  for (std::string body : {"<!doctype html><html></html>", "", "[1,2]"}) {
    auto route = jsonRoute("GET", "/api/version", 200, body);
    route.headers = {{"Content-Type", "text/html"}};
    server.setRoutes({route});
    auto result = client()->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().as<TelvorAPIError>(), nullptr) << result.error().message();
  }
  // Text after the JSON object is tolerated, and an absent backend_version gives an empty string
  // rather than an error.
  server.setRoutes({jsonRoute("GET", "/api/version", 200, R"({"other":1} trailing)")});
  auto missing = client()->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
}

TEST_F(ClientTest, DeadlineBecomes408AndCancellationEndsASilentServerAtOnce) {
  auto silent = jsonRoute("GET", "/api/version", 200, "{}");
  // The route holds its headers back, so the two calls below can end only through their contexts.
  silent.delayBeforeHeadersMs = -1;
  server.setRoutes({silent});

  auto [deadlineCtx, cancelDeadline] = base::withTimeout(base::Context::background(), 200ms);
  auto timedOut = client()->GetBackendVersion(deadlineCtx);
  ASSERT_FALSE(timedOut);
  const auto* api = timedOut.error().as<TelvorAPIError>();
  ASSERT_NE(api, nullptr) << timedOut.error().message();
  // The client itself supplies this status; no HTTP answer has arrived.
  EXPECT_EQ(api->StatusCode, 408);
  EXPECT_TRUE(api->Detail.starts_with("request timed out: ")) << api->Detail;

  auto [cancelCtx, cancel] = base::withCancel(base::Context::background());
  // Cancels from another thread after 100 ms, while the main thread is blocked in the call.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = client()->GetBackendVersion(cancelCtx);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable would end the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(cancelled);
  // Unlike the deadline above, a cancellation is not turned into a 408.
  EXPECT_EQ(cancelled.error().as<TelvorAPIError>(), nullptr);
  EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos);
}

TEST_F(ClientTest, ClientTimeoutBoundsTheBodyToo) {
  auto trickle = jsonRoute("GET", "/api/version", 200, "");
  // The first piece goes out at once and the second far later than the 300 ms limits, so the
  // timeout has to strike in the middle of the body.
  trickle.chunks = {{"{\"backend_version\":", 0}, {"\"1.0.0\"}", 2000}};
  server.setRoutes({trickle});
  // Built directly, the client takes the base with "/api" already in it; NewClient in the fixture
  // is given the bare server address.
  Client shortLived(server.url() + "/api", "k", Timeouts{300ms, 300ms, 300ms});
  auto result = shortLived.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<TelvorAPIError>(), nullptr) << result.error().message();
  EXPECT_EQ(result.error().as<TelvorAPIError>()->StatusCode, 408);
}

TEST_F(ClientTest, ARefusalWhoseBodyBreaksOffOrStallsIsStillThatRefusal) {
  Client shortLived(server.url() + "/api", "k", Timeouts{300ms, 300ms, 300ms});
  // Once an error status has arrived, trouble in reading its body must not replace it: the status
  // and the part received are reported, and the stalled 401 does not become a 408.
  for (auto [status, end] : {std::pair{503, Route::End::Drop}, std::pair{401, Route::End::Stall}}) {
    auto route = jsonRoute("GET", "/api/version", status, "");
    route.chunks = {{"overloaded", 0}};
    route.end = end;
    server.setRoutes({route});
    auto result = shortLived.GetBackendVersion(base::Context::background());
    ASSERT_FALSE(result);
    const auto* api = result.error().as<TelvorAPIError>();
    ASSERT_NE(api, nullptr) << result.error().message();
    EXPECT_EQ(api->StatusCode, status);
    EXPECT_EQ(api->Detail, "overloaded");
  }
}

TEST_F(ClientTest, TransportFailuresAndBadAddressesAreReportedUnchanged) {
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP exchange.
  Client refused("http://127.0.0.1:1/api", "k");
  auto r1 = refused.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().as<TelvorAPIError>(), nullptr);
  EXPECT_TRUE(r1.error().message().starts_with("Get \"http://127.0.0.1:1/api/version\": ")) << r1.error().message();

  // The space in the scheme makes the address malformed. Only the kind of error is checked here,
  // not its wording.
  Client malformed("ht tp://bad/api", "k");
  auto r2 = malformed.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().as<TelvorAPIError>(), nullptr);
}

TEST_F(ClientTest, ATokenWithALineBreakOrControlCharacterIsNeverSent) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.0.0"})"));
  // The key with the zero byte is given its length, 3, because the constructor without one would
  // stop at that byte and test just "a".
  for (const std::string& key :
       {std::string("abc\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto version = client(key)->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message(),
              "invalid header field value for \"Authorization\": the access token contains a "
              "control character");
    EXPECT_TRUE(client(key)->TestConnection(base::Context::background()).has_value());
  }
  // Checked after the loop, so it covers both calls for each key: the refusal comes before
  // anything is sent.
  EXPECT_TRUE(server.requests().empty());

  // A tab and bytes above 0x7F are allowed and must arrive unchanged; this is also the first
  // request the server records.
  ASSERT_TRUE(client("tok\ten\xc3\xa9")->GetBackendVersion(base::Context::background()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok\ten\xc3\xa9");
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.0.0"})"));
  auto shared = client();
  std::vector<std::thread> threads;
  // Atomic because eight threads raise it together. Each makes five calls, so 40 means that every
  // one succeeded with the right version.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (auto v = shared->GetBackendVersion(base::Context::background()); v && *v == "3.0.0") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace telvor::api
