// The connection test judges the server by the status and headers of its answers: a body that
// breaks off or stalls after them must not turn a good answer into a failure or hold it up.

#include <gtest/gtest.h>

#include <chrono>

#include "api/client.h"
#include "api/errors.h"
#include "support/env.h"
#include "support/fake.h"

namespace telvor::api {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Chunk;
using telvor::testing::jsonRoute;
using telvor::testing::Route;

// Status and headers go out whole. The body is given as a chunk instead of through jsonRoute's
// last argument, so that end decides what follows it: a broken connection or silence.
Route brokenBody(std::string path, int status, std::string firstChunk, Route::End end) {
  Route r = jsonRoute("GET", std::move(path), status, "");
  r.chunks = {Chunk{std::move(firstChunk), 0}};
  r.end = end;
  return r;
}

class ConnectionTestFaults : public telvor::testing::ServerTest {
 protected:
  // Time-outs far beyond what any case may take.
  Client client() { return Client(server.url() + "/api", "pat", Timeouts{20s, 20s, 20s}); }
  // Keeps a TELVOR_API_PREFIX from the surrounding shell away from the client, since the routes
  // below assume paths directly under /api.
  telvor::testing::ScopedEnv env_{{"TELVOR_API_PREFIX", std::nullopt}};
};

TEST_F(ConnectionTestFaults, HeadersDecideWhateverTheBodyDoes) {
  struct Case {
    const char* name;
    Route root;
    Route me;
    std::string error;  // empty: accepted
  } cases[] = {
      {"me_200_dropped", jsonRoute("GET", "/api/", 404, ""),
       brokenBody("/api/me", 200, R"({"email":)", Route::End::Drop), ""},
      {"me_200_stalled", jsonRoute("GET", "/api/", 404, ""),
       brokenBody("/api/me", 200, "", Route::End::Stall), ""},
      {"root_stalled", brokenBody("/api/", 200, "", Route::End::Stall),
       jsonRoute("GET", "/api/me", 200, "{}"), ""},
      {"me_401_dropped", jsonRoute("GET", "/api/", 404, ""),
       brokenBody("/api/me", 401, "token expi", Route::End::Drop),
       "invalid personal access token.\n  token expi"},
  };
  for (auto& c : cases) {
    server.setRoutes({c.root, c.me});
    const auto started = std::chrono::steady_clock::now();
    auto err = client().TestConnection(base::Context::background());
    // Half of the 20s time-outs: a client that waited for the rest of a stalled body would return
    // only after 20s and miss this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so err is not dereferenced while
      // empty.
      EXPECT_FALSE(err) << c.name << ": " << err->message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->message(), c.error) << c.name;
      EXPECT_NE(err->as<AuthError>(), nullptr) << c.name;
    }
  }
}

// For a 500 the body belongs in the message, so the client reads on until its 1s time-out and then
// reports the four bytes it has. The time-out must not replace the HTTP 500 as the error.
TEST_F(ConnectionTestFaults, AStalledErrorBodyKeepsWhatArrivedBeforeTheTimeOut) {
  Route me = brokenBody("/api/me", 500, "busy", Route::End::Stall);
  server.setRoutes({jsonRoute("GET", "/api/", 404, ""), me});
  Client shortLived(server.url() + "/api", "pat", Timeouts{1s, 1s, 1s});
  auto err = shortLived.TestConnection(base::Context::background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "HTTP 500: HTTP 500\n  Response: busy");
}

}  // namespace
}  // namespace telvor::api
