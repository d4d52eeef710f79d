// search, agents and validate-config as scripts call them.

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using telvor::testing::jsonRoute;

// Checks the commands that scripts build on: the JSON body that search sends, the exact output of
// search, agents and validate-config, and the exit code for each kind of failure. The fixture's
// fake server answers with prepared routes and records the requests, so a test can inspect both
// ends of a run. The cli helper runs with the standard configuration, while options lets a test
// change the environment first. Most expectations compare whole strings, so field order, spacing
// and line ends are part of what is checked.
class Search : public telvor::testing::CliTest {};

TEST_F(Search, RequestFollowsTheFlags) {
  server.addRoute(jsonRoute("POST", "/api/search", 200, R"({"results":[]})"));
  // The source list is split at commas, trimmed, and rid of empty parts, so " slack,,google_drive
  // ," sends two sources, and an empty list leaves the field out. An agent id of 0 is a real value
  // that wins over the default of 7 from the environment. After "--" the text "-q" is a query, not
  // a flag.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> defaultAgent;
    std::string wantWithoutCutoff;
  } cases[] = {
      {{"search", "q"}, std::nullopt, R"({"query":"q"})"},
      {{"search", "--source", " slack,,google_drive ,", "q"},
       std::nullopt,
       R"({"query":"q","sources":["slack","google_drive"]})"},
      {{"search", "--source", "", "q"}, std::nullopt, R"({"query":"q"})"},
      {{"search", "--agent-id", "0", "q"}, "7", R"({"query":"q","persona_id":0})"},
      {{"search", "q"}, "7", R"({"query":"q","persona_id":7})"},
      {{"search", "--no-query-expansion", "q"},
       std::nullopt,
       R"({"query":"q","skip_query_expansion":true})"},
      {{"search", "--", "-q"}, std::nullopt, R"({"query":"-q"})"},
  };
  for (const auto& c : cases) {
    server.clearRequests();
    auto o = options(c.args);
    if (c.defaultAgent) o.env["TELVOR_PERSONA_ID"] = *c.defaultAgent;
    auto r = telvor::testing::runCli(o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(server.requests().size(), 1u);
    // The body is compared as text, so a field that was not asked for, such as a time cutoff,
    // would fail here.
    EXPECT_EQ(server.requests()[0].body, c.wantWithoutCutoff);
  }

  server.clearRequests();
  // 36500 is the largest number of days accepted; ArgumentErrors covers 36501.
  auto r = cli({"search", "--days", "36500", "q"});
  EXPECT_EQ(r.exitCode, 0);
  auto body = nlohmann::json::parse(server.requests().at(0).body);
  const std::string cutoff = body.at("time_cutoff");
  // The cutoff depends on the clock, so its shape is checked instead: a date of 10 characters, a
  // T, a time of 8 and a Z make 20.
  EXPECT_EQ(cutoff.size(), 20u);
  EXPECT_EQ(cutoff.back(), 'Z');
}

TEST_F(Search, ArgumentErrors) {
  for (auto args : std::vector<std::vector<std::string>>{{"search"}, {"search", "--days", "0", "q"},
                                                         {"search", "--days", "36501", "q"}}) {
    auto r = cli(args);
    // Values that parse but are out of range, and a missing query, exit with 2, unlike the parser
    // errors of the root command, which exit with 1.
    EXPECT_EQ(r.exitCode, 2) << r.err;
  }
  EXPECT_EQ(cli({"search", "--days", "36501", "q"}).err, "Error: --days cannot exceed 36500 (~100 years)\n");
  EXPECT_TRUE(server.requests().empty());
  // Without a configuration the code is 3, so scripts can tell a setup problem from a wrong
  // argument.
  EXPECT_EQ(cli({"search", "q"}, false).exitCode, 3);
}

TEST_F(Search, LeanAndRawOutput) {
  server.addRoute(jsonRoute("POST", "/api/search", 200,
                            R"({"results":[{"citation_id":1,"title":"Deploys","content":"Use the pipeline.",
                                "link":"https://wiki/d","source_type":"confluence","updated_at":"2025-01-02T00:00:00Z"},
                               {"title":"Chat","content":"c","source_type":"slack"}]})"));
  // The lean form keeps five fields per result, renames link to url and drops citation_id. A field
  // the server left out appears as null, so each result has the same keys.
  auto r = cli({"search", "deploy"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, R"({
  "results": [
    {
      "title": "Deploys",
      "url": "https://wiki/d",
      "source_type": "confluence",
      "content": "Use the pipeline.",
      "updated_at": "2025-01-02T00:00:00Z"
    },
    {
      "title": "Chat",
      "url": null,
      "source_type": "slack",
      "content": "c",
      "updated_at": null
    }
  ]
}
)");
  // Raw output keeps the server's own fields, and the limit of 5 does not cut it: the closing
  // brace is still there.
  auto raw = cli({"search", "--raw", "--max-output", "5", "deploy"});
  EXPECT_NE(raw.out.find("\"citation_id\": 1"), std::string::npos) << raw.out;
  EXPECT_TRUE(raw.out.ends_with("}\n"));

  server.setRoutes({jsonRoute("POST", "/api/search", 200, R"({})")});
  // When the server sends no results field, the lean form gives an empty list that scripts can
  // loop over, while the raw form below shows null.
  EXPECT_EQ(cli({"search", "q"}).out, "{\n  \"results\": []\n}\n");
  EXPECT_EQ(cli({"search", "--raw", "q"}).out, "{\n  \"results\": null\n}\n");
}

TEST_F(Search, LeanOutputIsCutAtTheLimitInAPipe) {
  // With 60000 characters of content the output is sure to pass the limit of 50000 that applies
  // here without any flag.
  std::string content(60000, 'x');
  server.addRoute(jsonRoute("POST", "/api/search", 200, R"({"results":[{"title":"Big","content":")" + content + "\"}]}"));
  auto r = cli({"search", "q"});
  EXPECT_EQ(r.exitCode, 0);
  const auto trailer = r.out.find("\n\n--- response truncated (");
  ASSERT_NE(trailer, std::string::npos);
  // The trailer starts right after the text that was kept, so its position is the number of bytes
  // printed before the cut.
  EXPECT_EQ(trailer, 50000u);
}

TEST_F(Search, ServerFailuresMapToExitCodes) {
  // Each status has its own exit code here; 422 gives 2, the same code as a wrong argument found
  // by the client itself.
  struct Case {
    int status;
    int exitCode;
  } cases[] = {{500, 8}, {401, 4}, {404, 9}, {429, 6}, {422, 2}};
  for (const auto& c : cases) {
    server.setRoutes({jsonRoute("POST", "/api/search", c.status, "nope")});
    auto r = cli({"search", "q"});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, "Error: search failed: HTTP " + std::to_string(c.status) + ": nope\n");
  }
  // The server's text reaches stderr whole, NUL bytes included.
  server.setRoutes({jsonRoute("POST", "/api/search", 500, std::string("abc\0def", 7))});
  EXPECT_EQ(cli({"search", "q"}).err,
            std::string("Error: search failed: HTTP 500: abc\0def\n", 40));

  auto o = options({"search", "q"});
  o.env["TELVOR_SERVER_URL"] = "http://127.0.0.1:1";
  auto r = telvor::testing::runCli(o);
  // An unreachable server has its own code, distinct from those for an HTTP error status.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_TRUE(r.err.starts_with("Error: search failed: ")) << r.err;
}

class Agents : public telvor::testing::CliTest {};

TEST_F(Agents, TableJsonAndEmptyList) {
  // These two lengths sit on either side of the limit: 60 characters are printed whole, and 61 are
  // cut to 57 plus three dots, which is 60 again.
  const std::string sixty(60, 'd');
  const std::string sixtyOne(61, 'e');
  server.addRoute(jsonRoute("GET", "/api/persona", 200,
                            R"([{"id":1,"name":"General","description":")" + sixty + R"(","is_listed":true},
                                {"id":12,"name":"Hidden","description":"x","is_listed":false},
                                {"id":305,"name":"Eng","description":")" + sixtyOne + R"(","is_listed":true,"is_default_persona":true}])"));
  auto r = cli({"agents"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Columns are as wide as their longest entry plus two spaces: "305" makes the first one 5 wide.
  // The agent with is_listed false is left out and has no effect on the widths.
  EXPECT_EQ(r.out, "ID   NAME     DESCRIPTION\n"
                   "1    General  " + sixty + "\n"
                   "305  Eng      " + std::string(57, 'e') + "...\n");
  auto json = cli({"agents", "--json"});
  auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_TRUE(json.out.starts_with("[\n  {\n    \"id\": 1,\n    \"name\": \"General\",\n    \"description\"")) << json.out;

  server.setRoutes({jsonRoute("GET", "/api/persona", 200, R"([{"id":1,"is_listed":false}])")});
  // With every agent unlisted, the table gives way to a sentence, while --json prints null so that
  // the output stays valid JSON.
  EXPECT_EQ(cli({"agents"}).out, "No agents available.\n");
  EXPECT_EQ(cli({"agents", "--json"}).out, "null\n");

  server.setRoutes({jsonRoute("GET", "/api/persona", 403, "denied")});
  r = cli({"agents"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "Error: failed to list agents: HTTP 403: denied\n");
}

class ValidateConfig : public telvor::testing::CliTest {};

TEST_F(ValidateConfig, ReportsEachStep) {
  server.addRoute(jsonRoute("GET", "/api/me", 200, "{}"));
  server.addRoute(jsonRoute("GET", "/api/version", 200, R"({"backend_version":"2.4.0"})"));
  auto r = cli({"validate-config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Config:  environment variables\nServer:  " + server.url() +
                       "\nStatus:  connected and authenticated\nVersion: 2.4.0\n");
  // A server below the minimum version is a warning on stderr, not a failure: the exit code is
  // still 0 and the report on stdout is complete.
  EXPECT_NE(r.err.find("Server version 2.4.0 is below minimum required 3.0, please upgrade"), std::string::npos);

  // The version is printed whole, past a NUL and a lone surrogate.
  server.setRoutes(
      {jsonRoute("GET", "/api/me", 200, "{}"),
       jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.1\u0000x\ud800"})")});
  r = cli({"validate-config"});
  // JSON cannot turn a lone surrogate into valid UTF-8, so the replacement character EF BF BD is
  // expected. The length of 19 counts 10 for the line start and label, 3 for "3.1", the NUL, the
  // x, 3 replacement bytes and the newline.
  EXPECT_TRUE(r.out.ends_with(std::string("\nVersion: 3.1\0x\xEF\xBF\xBD\n", 19))) << r.out;
}

TEST_F(ValidateConfig, FailuresCarryTheirCodes) {
  server.addRoute(jsonRoute("GET", "/api/me", 401, "expired"));
  auto r = cli({"validate-config"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "Error: connection check failed: invalid personal access token.\n  expired\n");

  server.setRoutes({jsonRoute("GET", "/api/me", 204, "")});
  r = cli({"validate-config"});
  EXPECT_EQ(r.exitCode, 1);  // a failure with a success status must not exit 0
  // The body is empty, so the status text takes its place in the message and appears twice.
  EXPECT_EQ(r.err, "Error: connection check failed: HTTP 204: HTTP 204\n");

  auto o = options({"validate-config"});
  o.env.erase("TELVOR_SERVER_URL");
  r = telvor::testing::runCli(o);
  // A token without a server address fails as a connection problem, after the empty Server line
  // has been printed; with neither of them set, the code below is 3.
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_TRUE(r.out.ends_with("Server:  \n")) << r.out;

  EXPECT_EQ(cli({"validate-config"}, false).exitCode, 3);
}

}  // namespace
}  // namespace telvor
