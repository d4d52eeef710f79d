/*
 * Runs Client against a loopback HTTP server and checks both what goes over the wire and what
 * comes back to the caller. The tests on the ClientTest fixture set routes on the shared server,
 * make a call, and then look at the result or at the requests the server recorded. Failures fall
 * into two groups: those that can be read as a TelvorAPIError, with a status and a detail, and
 * those for which that lookup gives null. The last test needs control over single connections, so
 * it brings its own socket server in place of the fixture.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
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
  // Each call builds a new client, so tests can vary the key and the tail of the address. The
  // suffix goes straight after the server's address, before the client adds its own API path.
  std::shared_ptr<Client> client(const std::string& key = "pat-1", std::string suffix = "") {
    return NewClient(config::TelvorCliConfig{server.url() + suffix, key, 0, {}});
  }
  // Keeps the variable unset while a test runs, so a value in the developer's shell cannot change
  // the /api paths expected below.
  telvor::testing::ScopedEnv env_{{"TELVOR_API_PREFIX", std::nullopt}};
};

TEST_F(ClientTest, SendsExactlyTheAuthenticationHeadersToTheApiBase) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.4.1"})"));
  // The three slashes make the configured address end in "///", yet the recorded path must be
  // exactly "/api/version", with none of them left in it.
  auto version = client("pat-1", "///")->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "3.4.1");

  // An empty key still sends the request, but without the two authentication headers; it must not
  // produce a bare "Bearer ".
  auto anonymous = client("")->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(anonymous);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/version");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer pat-1");
  EXPECT_EQ(reqs[0].header("x-telvor-authorization"), "Bearer pat-1");
  // HTTP libraries often add headers like these by themselves, so their absence has to be checked
  // by name.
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
  // A null body pointer means no body at all, which is why this request must not carry a content
  // type either.
  ASSERT_TRUE(client()->doJSON(base::Context::background(), "POST", "/empty", nullptr));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("accept"));
  EXPECT_FALSE(reqs[1].hasHeader("content-type"));  // no form type on a body-less POST
}

TEST_F(ClientTest, UnsuccessfulAnswersBecomeApiErrors) {
  // Builds a failing route whose path the loop below fills in. The headers are cleared first, so
  // an empty type gives an answer with no Content-Type rather than the one for JSON.
  auto html = [](int status, std::string type, std::string body) {
    Route r = jsonRoute("GET", "", status, std::move(body));
    r.headers = {};
    if (!type.empty()) r.headers.push_back({"Content-Type", type});
    return r;
  };
  const std::string htmlDetail = "server returned HTML instead of JSON — check that your server URL is correct";
  // The rows show how HTML is recognized: by its content type even when the body is JSON (502), by
  // the start of the body after blanks when no type is given (500), and in any letter case even
  // under a JSON type (503). Other bodies become the detail unchanged, including the line feed
  // after "not here". Status 300 counts as unsuccessful too.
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
    // Replaces the previous case's route, since the cases share one path.
    server.setRoutes({c.route});
    auto result = client()->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(result);
    const auto* api = result.error().as<TelvorAPIError>();
    ASSERT_NE(api, nullptr) << result.error().message();
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Detail, c.detail);
    // The message is built from status and detail even when the detail is empty: the 401 row gives
    // "HTTP 401: " with its trailing space.
    EXPECT_EQ(result.error().message(), "HTTP " + std::to_string(c.status) + ": " + c.detail);
  }
}

TEST_F(ClientTest, SuccessfulAnswersThatDoNotDecodeGiveTheDecoderError) {
  // With status 200 an HTML page, an empty body and a JSON array are decoding failures, not API
  // errors, so the HTML hint of the test above does not apply here.
  for (std::string body : {"<!doctype html><html></html>", "", "[1,2]"}) {
    auto route = jsonRoute("GET", "/api/version", 200, body);
    route.headers = {{"Content-Type", "text/html"}};
    server.setRoutes({route});
    auto result = client()->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().as<TelvorAPIError>(), nullptr) << result.error().message();
  }
  // Decoding takes the first JSON value and ignores the text after it, and an absent
  // backend_version is an empty string rather than an error.
  server.setRoutes({jsonRoute("GET", "/api/version", 200, R"({"other":1} trailing)")});
  auto missing = client()->GetBackendVersion(base::Context::background());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
}

TEST_F(ClientTest, DeadlineBecomes408AndCancellationEndsASilentServerAtOnce) {
  auto silent = jsonRoute("GET", "/api/version", 200, "{}");
  // With -1 the server accepts the request but does not answer, so only the client's own context
  // can end the call.
  silent.delayBeforeHeadersMs = -1;
  server.setRoutes({silent});

  auto [deadlineCtx, cancelDeadline] = base::withTimeout(base::Context::background(), 200ms);
  auto timedOut = client()->GetBackendVersion(deadlineCtx);
  ASSERT_FALSE(timedOut);
  const auto* api = timedOut.error().as<TelvorAPIError>();
  ASSERT_NE(api, nullptr) << timedOut.error().message();
  // The server sent no status here; the client reports its own expired deadline as 408.
  EXPECT_EQ(api->StatusCode, 408);
  EXPECT_TRUE(api->Detail.starts_with("request timed out: ")) << api->Detail;

  auto [cancelCtx, cancel] = base::withCancel(base::Context::background());
  // The thread gets its own copy of the cancel function and fires it after 100 ms, when the
  // request should already be waiting for an answer.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = client()->GetBackendVersion(cancelCtx);
  // Joined before the assertions, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(cancelled);
  // Unlike a deadline, a cancellation is not turned into an API error.
  EXPECT_EQ(cancelled.error().as<TelvorAPIError>(), nullptr);
  EXPECT_NE(cancelled.error().message().find("context canceled"), std::string::npos);
}

TEST_F(ClientTest, ClientTimeoutBoundsTheBodyToo) {
  auto trickle = jsonRoute("GET", "/api/version", 200, "");
  // The headers and the first half arrive at once and the second half after 2 s. A limit that
  // stopped counting at the headers would let this call succeed.
  trickle.chunks = {{"{\"backend_version\":", 0}, {"\"1.0.0\"}", 2000}};
  server.setRoutes({trickle});
  // Built directly, a Client takes the full API base including "/api", whereas the fixture's
  // helper starts from the bare server address.
  Client shortLived(server.url() + "/api", "k", Timeouts{300ms, 300ms, 300ms});
  auto result = shortLived.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<TelvorAPIError>(), nullptr) << result.error().message();
  EXPECT_EQ(result.error().as<TelvorAPIError>()->StatusCode, 408);
}

TEST_F(ClientTest, ARefusalWhoseBodyBreaksOffOrStallsIsStillThatRefusal) {
  Client shortLived(server.url() + "/api", "k", Timeouts{300ms, 300ms, 300ms});
  // Drop breaks the connection after the partial body, while Stall leaves it open until the 300 ms
  // limit ends the read. In both cases the status is already known, so it must win: the stalled
  // 401 stays 401 and does not become 408, and the text received so far is the detail.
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
  // Nothing is expected to listen on loopback port 1, so the connection is refused without
  // reaching the fixture's server.
  Client refused("http://127.0.0.1:1/api", "k");
  auto r1 = refused.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().as<TelvorAPIError>(), nullptr);
  EXPECT_TRUE(r1.error().message().starts_with("Get \"http://127.0.0.1:1/api/version\": ")) << r1.error().message();

  // The space makes the address unparsable, so the error comes from parsing and lacks the "Get"
  // prefix of a request that was attempted.
  Client malformed("ht tp://bad/api", "k");
  auto r2 = malformed.GetBackendVersion(base::Context::background());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().as<TelvorAPIError>(), nullptr);
  EXPECT_EQ(r2.error().message(),
            "parse \"ht tp://bad/api/version\": first path segment in URL cannot contain colon");
}

TEST_F(ClientTest, AnAddressThatIsNotAWebAddressIsNeverSent) {
  // Such an address builds, and sending it fails: the server is unreachable, as when it is down.
  const struct {
    std::string base;
    // The scheme the error must name. "localhost:" followed by a port reads as a scheme called
    // localhost, and "FTP" is reported in lower case although the quoted address keeps its
    // capitals.
    std::string scheme;
  } cases[] = {{"telvor.example.com/api", ""},
               {"/api", ""},
               {"localhost:" + std::to_string(server.port()) + "/api", "localhost"},
               {"FTP://127.0.0.1:" + std::to_string(server.port()) + "/api", "ftp"}};
  for (const auto& c : cases) {
    auto version = Client(c.base, "k").GetBackendVersion(base::Context::background());
    ASSERT_FALSE(version) << c.base;
    EXPECT_EQ(version.error().message(),
              "Get \"" + c.base + "/version\": unsupported protocol scheme \"" + c.scheme + "\"");
    // TestConnection returns an optional error, so a value here means that the check failed.
    auto check = Client(c.base, "k").TestConnection(base::Context::background());
    ASSERT_TRUE(check) << c.base;
    EXPECT_EQ(check->message(), "cannot connect to " + c.base + " — is the server running?");
  }
  // Two of the addresses carry this server's real port, so a client that ignored the scheme would
  // show up here.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, ATokenWithALineBreakOrControlCharacterIsNeverSent) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.0.0"})"));
  // Covers CR LF, a lone LF, NUL and DEL. The NUL key needs its explicit length of 3, since a
  // string built from the bare literal would end after "a".
  for (const std::string& key :
       {std::string("abc\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto version = client(key)->GetBackendVersion(base::Context::background());
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message(),
              "invalid header field value for \"Authorization\": the access token contains a "
              "control character");
    EXPECT_TRUE(client(key)->TestConnection(base::Context::background()).has_value());
  }
  // The route would have answered with success, so an empty list shows that the refusal came
  // before sending.
  EXPECT_TRUE(server.requests().empty());

  // A tab and bytes above 0x7f are allowed, and must arrive byte for byte.
  ASSERT_TRUE(client("tok\ten\xc3\xa9")->GetBackendVersion(base::Context::background()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok\ten\xc3\xa9");
}

TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.0.0"})"));
  auto shared = client();
  std::vector<std::thread> threads;
  // Counted from several threads at once, hence atomic; 8 threads with 5 requests each must give
  // 40 correct answers.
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

// A loopback HTTP server that answers the first request on each connection and closes the
// connection unanswered when a second one arrives on it: a server that dropped a kept-alive
// connection just as the client sent its next request.
class DropsReusedConnections {
 public:
  DropsReusedConnections() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the port is known, because the thread uses
    // the listener at once.
    acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }
  ~DropsReusedConnections() {
    // The order matters: with the acceptor joined, nothing can add to connections_ while it is
    // cleared, and the listener is closed only when no thread polls it.
    acceptor_.request_stop();
    acceptor_.join();
    connections_.clear();  // stops and joins every connection's thread
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Waits in slices of 20 ms so that a stop request is noticed soon. It also returns true when the
  // peer has hung up; the read that follows then reports the end.
  static bool readable(int fd, const std::stop_token& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void acceptLoop(const std::stop_token& stop) {
    while (readable(listener_, stop)) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // Each connection gets its own thread, so one that is kept open and idle does not hold up
      // the next accept.
      if (fd >= 0) connections_.emplace_back([this, fd](std::stop_token s) { serve(fd, s); });
    }
  }

  // Reads one request (head and Content-Length body); false when the peer or the test is done.
  bool readRequest(int fd, const std::stop_token& stop, std::string& pending) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, stop, pending)) return false;
    }
    // Without a Content-Length inside the head the body counts as empty. The 16 skips the header's
    // name, colon and space, and stoul stops at the CR after the digits.
    std::size_t length = 0;
    const auto at = pending.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(pending.substr(at + 16));
    // The 4 is the blank line that ends the head, so the loop runs until head and body are both
    // complete.
    while (pending.size() < headEnd + 4 + length) {
      if (!readMore(fd, stop, pending)) return false;
    }
    {
      std::lock_guard lock(mutex_);
      const std::string requestLine = pending.substr(0, pending.find("\r\n"));
      // Cuts the protocol version off at the last space: "GET /api/persona HTTP/1.1" is stored as
      // "GET /api/persona".
      lines_.push_back(requestLine.substr(0, requestLine.rfind(' ')));
    }
    // Removes just this request; bytes beyond it stay in pending for the next call.
    pending.erase(0, headEnd + 4 + length);
    return true;
  }

  // Appends whatever one read delivers. False means a stop request, a closed connection or a read
  // error, and the callers give up on each of them alike.
  static bool readMore(int fd, const std::stop_token& stop, std::string& pending) {
    if (!readable(fd, stop)) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd, const std::stop_token& stop) {
    std::string pending;
    if (readRequest(fd, stop, pending)) {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      // After a complete answer a second request is read and recorded but not answered. Recording
      // it is what makes a repeated send visible to the test.
      if (::write(fd, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()))
        readRequest(fd, stop, pending);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  // Guards lines_, which the connection threads write while the test reads; mutable so that the
  // const requestLines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::jthread> connections_;  // touched by the acceptor, then by the destructor
  std::jthread acceptor_;
};

TEST(ClientConnections, ARequestThatChangesSomethingIsNeverSentTwice) {
  DropsReusedConnections server;
  Client client(server.url() + "/api", "k");
  // The first answer leaves a kept-alive connection, which the server then drops when the next
  // request arrives on it.
  ASSERT_TRUE(client.doJSON(base::Context::background(), "GET", "/persona", nullptr));
  const std::string message = R"({"message":"hi"})";
  auto sent =
      client.doJSON(base::Context::background(), "POST", "/chat/send-chat-message", &message);
  ASSERT_TRUE(sent) << sent.error().message();
  auto renamed =
      client.doJSON(base::Context::background(), "PUT", "/chat/rename-chat-session", &message);
  ASSERT_TRUE(renamed) << renamed.error().message();
  // Had the POST gone out on the GET's connection, the server would have recorded it and hung up,
  // leaving the client to fail or to send it again, which would add a second line. Success with
  // one line per request rules out both, and the same goes for the PUT.
  EXPECT_EQ(server.requestLines(),
            (std::vector<std::string>{"GET /api/persona", "POST /api/chat/send-chat-message",
                                      "PUT /api/chat/rename-chat-session"}));
}

}  // namespace
}  // namespace telvor::api
