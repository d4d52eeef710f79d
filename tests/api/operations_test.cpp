/*
 * Runs the client's non-streaming calls against a fake HTTP server and checks both directions:
 * what the server recorded and what the caller gets back. A test sets its routes, calls through a
 * fresh client and, where the request itself matters, reads server.requests(), which is indexed in
 * the order of the calls. Results are asserted before they are dereferenced, so a failed call ends
 * the test instead of crashing it.
 */
#include <gtest/gtest.h>

#include "api/client.h"
#include "api/errors.h"
#include "support/env.h"
#include "support/fake.h"
#include "support/process.h"

namespace telvor::api {
namespace {

using telvor::testing::jsonRoute;
using telvor::testing::Route;

class OperationsTest : public telvor::testing::ServerTest {
 protected:
  Client client(std::string key = "pat-o") { return Client(server.url() + "/api", std::move(key)); }
  const base::Context ctx = base::Context::background();
  telvor::testing::ScopedEnv env_{{"TELVOR_API_PREFIX", std::nullopt}};
};

TEST_F(OperationsTest, ListAgentsDropsHiddenOnesInServerOrder) {
  // Ids 3, 1, 2 arrive and 3, 2 must remain: sorting by id or by name would put B first. The
  // unknown field "extra" must not make the answer invalid.
  server.addRoute(jsonRoute("GET", "/api/persona", 200,
                            R"([{"id":3,"name":"C","is_listed":true},{"id":1,"name":"A","is_listed":false},
                                {"id":2,"name":"B","is_listed":true,"extra":1}])"));
  auto agents = client().ListAgents(ctx);
  ASSERT_TRUE(agents) << agents.error().message();
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].ID, 3);
  EXPECT_EQ((*agents)[1].Name, "B");
}

TEST_F(OperationsTest, OnlyTheFirstJsonValueOfAnAnswerCounts) {
  const std::string agent = R"([{"id":1,"name":"a]","is_listed":true,"n":1e9,"s":"\ud800"}])";
  // What follows the first value is ignored, whether it is junk, a second array, an object with
  // its own bracket or a bare newline.
  for (const std::string tail : {" x", "\n[]", R"({"more":"]"})", "\n"}) {
    server.setRoutes({jsonRoute("GET", "/api/persona", 200, agent + tail)});
    auto agents = client().ListAgents(ctx);
    ASSERT_TRUE(agents) << tail << ": " << agents.error().message();
    ASSERT_EQ(agents->size(), 1u);
    EXPECT_EQ((*agents)[0].Name, "a]");
  }
  // The first value itself must still be sound: here it is cut off, preceded by junk, or has a
  // string where the id must be a number. In the last case the valid [] behind it must not rescue
  // the answer.
  for (const std::string bad : {R"([{"id":1,)", R"(x [])", R"([{"id":"one"}] [])"}) {
    server.setRoutes({jsonRoute("GET", "/api/persona", 200, bad)});
    auto agents = client().ListAgents(ctx);
    EXPECT_FALSE(agents) << bad;
  }
}

TEST_F(OperationsTest, SearchAndRenameSendExactBodies) {
  server.addRoute(jsonRoute("POST", "/api/search", 200, R"({"results":[{"title":"T"}]})"));
  server.addRoute(jsonRoute("PUT", "/api/chat/rename-chat-session", 200, R"({})"));
  models::SearchRequest request;
  request.Query = "q";
  request.Sources = {"slack"};
  auto found = client().Search(ctx, request);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->Results);
  EXPECT_EQ(found->Results->at(0).Title, "T");

  // The server answered {}, so the call succeeds with an empty name. Passing nullopt leaves "name"
  // out of the body altogether, as reqs[1] shows below, instead of sending null or an empty
  // string.
  auto unnamed = client().RenameChatSession(ctx, "s1", std::nullopt);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(*unnamed, "");
  ASSERT_TRUE(client().RenameChatSession(ctx, "s1", std::string("Plans")));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"query":"q","sources":["slack"]})");
  EXPECT_EQ(reqs[1].body, R"({"chat_session_id":"s1"})");
  EXPECT_EQ(reqs[2].body, R"({"chat_session_id":"s1","name":"Plans"})");
}

TEST_F(OperationsTest, SessionsAndSessionIdsStayInsideTheirPath) {
  // An answer without the expected list of sessions counts as an empty list, not as an error.
  server.addRoute(jsonRoute("GET", "/api/chat/get-user-chat-sessions", 200, R"({"other":[]})"));
  server.addRoute(jsonRoute("GET", "/api/chat/get-chat-session/*", 200, R"({"chat_session_id":"x","messages":[]})"));
  auto sessions = client().ListChatSessions(ctx);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  ASSERT_TRUE(client().GetChatSession(ctx, "0b7a-11"));
  // A session id is data, not a path. Both the dots and the slash are percent-encoded, because a
  // bare ".." could be resolved on the way and turn this into a request for another endpoint.
  ASSERT_TRUE(client().GetChatSession(ctx, "../persona"));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[1].path, "/api/chat/get-chat-session/0b7a-11");
  EXPECT_EQ(reqs[2].path, "/api/chat/get-chat-session/%2E%2E%2Fpersona");
}

TEST_F(OperationsTest, UploadSendsOneFilePartAndReturnsTheServerFileId) {
  telvor::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  // The explicit length of 11 keeps the zero byte and what follows it; built from the literal
  // alone, the string would end after "hello".
  telvor::testing::writeFileOrDie(dir.file("sub/notes.txt"), std::string("hello\0world", 11));
  server.addRoute(jsonRoute("POST", "/api/user/projects/file/upload", 200,
                            R"({"user_files":[{"id":"row-1","name":"srv","file_id":"fid-9","chat_file_type":"plain_text"},{"file_id":"other"}]})"));
  auto uploaded = client().UploadFile(ctx, dir.file("sub/notes.txt"));
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  // The id comes from file_id, not from the row's own "id", and the name from the last part of the
  // local path, not from the server's "srv". The second entry of user_files is ignored.
  EXPECT_EQ(*uploaded, (models::FileDescriptorPayload{"fid-9", "plain_text", "notes.txt"}));

  auto req = server.requests().at(0);
  const std::string type = req.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  ASSERT_EQ(req.parts.size(), 1u);
  EXPECT_EQ(req.parts[0].name, "files");
  EXPECT_EQ(req.parts[0].filename, "notes.txt");
  EXPECT_EQ(req.parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(req.parts[0].content, std::string("hello\0world", 11));

  // A 200 with an empty list gives the caller nothing to attach, so it is reported as an error,
  // with status 400 although the server sent 200.
  server.setRoutes({jsonRoute("POST", "/api/user/projects/file/upload", 200, R"({"user_files":[]})")});
  auto none = client().UploadFile(ctx, dir.file("sub/notes.txt"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HTTP 400: File upload returned no files");

  // Without this the earlier uploads would still be recorded, and the check below could not show
  // that an unreadable file fails before anything is sent.
  server.clearRequests();
  auto missing = client().UploadFile(ctx, dir.file("nope.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OperationsTest, StopIsFireAndForget) {
  server.addRoute(jsonRoute("POST", "/api/chat/stop-chat-session/*", 500, "boom"));
  client().StopChatSession(ctx, "s-1");
  // The 500 is swallowed, yet the request must have reached the server by the time the call
  // returns, since the count is read at once.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/api/chat/stop-chat-session/s-1");
  EXPECT_FALSE(server.requests()[0].hasHeader("content-type"));
  Client("http://127.0.0.1:1/api", "k").StopChatSession(ctx, "s-1");  // returns quietly
}

TEST_F(OperationsTest, TestConnectionDiagnoses) {
  auto route = [](std::string path, int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Route r = jsonRoute("GET", std::move(path), status, std::move(body));
    // Replaces whatever headers jsonRoute set, so a case without a Server header really has none
    // from here.
    r.headers = std::move(headers);
    return r;
  };
  const std::string proxy401 =
      "HTTP 401 from a reverse proxy (not the Telvor backend).\n  Check your deployment's ingress / proxy configuration";
  // 400 characters, of which the expected message keeps the first 300.
  const std::string longBody(400, 'z');
  struct Case {
    // A 403 on the base URL settles the diagnosis, so those cases need no /api/me route. Cases
    // without an /api/ route rely on the fake server's answer to an unrouted path not counting as
    // such a block.
    std::vector<Route> routes;
    std::string message;
    enum { None, Auth, Api, Plain } kind;
  } cases[] = {
      {{route("/api/", 404, ""), route("/api/me", 200, "{}")}, "", Case::None},
      {{route("/api/", 403, "", {{"Server", "awselb/2.0"}})},
       "blocked by AWS load balancer (HTTP 403 on all requests).\n  Your IP address may not be in the ALB's security group or WAF allowlist",
       Case::Auth},
      {{route("/api/", 403, "")},
       "HTTP 403 on base URL — the server is blocking all traffic.\n  This is likely a firewall, WAF, or IP allowlist restriction",
       Case::Auth},
      {{route("/api/me", 401, "token expired")}, "invalid personal access token.\n  token expired", Case::Auth},
      {{route("/api/me", 401, longBody)}, "invalid personal access token.\n  " + longBody.substr(0, 300), Case::Auth},
      {{route("/api/me", 401, "nope", {{"Server", "awselb/2.0"}})}, proxy401, Case::Auth},
      {{route("/api/me", 403, "  <html>denied</html>")},
       "HTTP 403 from a reverse proxy (not the Telvor backend).\n  Check your deployment's ingress / proxy configuration",
       Case::Auth},
      {{route("/api/me", 403, "no access")},
       "access denied — check that the personal access token is valid.\n  no access", Case::Auth},
      {{route("/api/me", 500, "")}, "HTTP 500: HTTP 500", Case::Api},
      {{route("/api/me", 204, "")}, "HTTP 204: HTTP 204", Case::Api},
      {{route("/api/me", 502, "bad gateway")}, "HTTP 502: HTTP 502\n  Response: bad gateway", Case::Api},
  };
  // Only a 200 from /api/me is accepted: a 204 is reported as an API error although it is a
  // success status. For a 401 or 403, a load balancer's Server header or an HTML body, even after
  // leading blanks, puts the blame on a proxy instead of the token.
  for (const auto& c : cases) {
    server.setRoutes(c.routes);
    auto result = client().TestConnection(ctx);
    if (c.kind == Case::None) {
      EXPECT_FALSE(result) << result->message();
      continue;
    }
    ASSERT_TRUE(result) << c.message;
    EXPECT_EQ(result->message(), c.message);
    // Both kinds are checked in each failing case, so an error of the right text but the wrong
    // type is caught as well.
    EXPECT_EQ(result->is<AuthError>(), c.kind == Case::Auth) << c.message;
    EXPECT_EQ(result->is<TelvorAPIError>(), c.kind == Case::Api) << c.message;
  }

  auto unreachable = Client("http://127.0.0.1:1/api", "k").TestConnection(ctx);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->message(), "cannot connect to http://127.0.0.1:1/api — is the server running?");
}

}  // namespace
}  // namespace telvor::api
