// The root command and the version report, run as a user would run the built binary.

#include <gtest/gtest.h>

#include "support/fake.h"
#include "support/process.h"

namespace telvor {
namespace {

using telvor::testing::jsonRoute;
using telvor::testing::RunOptions;
using telvor::testing::runCli;
using telvor::testing::TempDir;

// Runs the built binary for what belongs to no single command: help, parser errors, the version
// report and the experiments listing. Each test builds its environment with options, which points
// the configuration at a scratch home and, unless told otherwise, supplies a token and the address
// of the fixture's fake server. The tests then check the exit code and both output streams, and
// the requests recorded by the server show whether the network was used. Routes and recorded
// requests are shared within a test, so a loop has to reset them.
class RootCommand : public telvor::testing::ServerTest {
 protected:
  RunOptions options(std::vector<std::string> args, bool configured = true) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"XDG_CONFIG_HOME", home_.path()}, {"HOME", home_.path()}};
    // Without these two variables the binary sees neither a token nor a server address, which is
    // the unconfigured case.
    if (configured) {
      o.env["TELVOR_PAT"] = "pat-e2e";
      o.env["TELVOR_SERVER_URL"] = server.url();
    }
    return o;
  }
  TempDir home_;
};

TEST_F(RootCommand, NoArgumentsPrintsHelpAndSucceeds) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help"}, {"help", "ask"}, {"ask", "-h"}}) {
    auto r = runCli(options(args));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto root = runCli(options({}));
  EXPECT_EQ(runCli(options({"help"})).out, root.out);  // not the help of `help` itself
  // An unknown topic still prints the root help on stdout; the complaint goes to stderr, so the
  // two can be told apart.
  auto unknownTopic = runCli(options({"help", "nothing"}));
  EXPECT_EQ(unknownTopic.out, root.out);
  EXPECT_EQ(unknownTopic.err, "Unknown help topic \"nothing\".\n");
  for (const char* name : {"chat", "ask", "search", "agents", "validate-config", "serve", "install-skill", "experiments"}) {
    EXPECT_NE(root.out.find(name), std::string::npos) << name;
  }
}

TEST_F(RootCommand, ParserErrorsExitOneThroughTheErrorLine) {
  // The version flag is accepted neither after a command nor before one. The numeric cases must
  // fail while parsing: 99999999999999999999, for example, exceeds the 64-bit maximum of about
  // 9.2e18 and must not be clamped to it.
  const std::vector<std::vector<std::string>> cases = {
      {"ask", "-v"},
      {"--bogus"},
      {"nosuchcommand"},
      {"-v", "agents"},
      {"--version", "help"},
      {"agents", "--jsn"},
      {"validate-config", "-x"},
      {"experiments", "--bogus"},
      {"chat", "--bogus"},
      {"serve", "--bogus"},
      {"install-skill", "--bogus"},
      // Whole numbers only, in 64 bits: no empty value read as 0, no clamping, no blanks.
      {"ask", "--max-output", "", "q"},
      {"ask", "--agent-id", " 5", "q"},
      {"search", "--days", "99999999999999999999", "q"},
      {"search", "--max-output", "1.5", "q"},
  };
  for (const auto& args : cases) {
    auto r = runCli(options(args));
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args.back();
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(r.out, "") << args[0] << " " << args.back();
  }
  EXPECT_EQ(runCli(options({"-v", "agents"})).err, "Error: The following argument was not expected: -v\n");
  // Parser errors end the run before any request is sent, even though a token and a server are
  // configured.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RootCommand, ExtraPositionalArgumentsAreIgnored) {
  const auto plain = runCli(options({"experiments"}));
  const auto extra = runCli(options({"experiments", "one", "two"}));
  EXPECT_EQ(extra.exitCode, 0) << extra.err;
  EXPECT_EQ(extra.out, plain.out);
  auto help = runCli(options({"help", "--debug", "agents"}));
  EXPECT_EQ(help.exitCode, 0) << help.err;
  // The root help and the help of the help command would also exit with 0, so the test looks for a
  // flag of agents to show that the topic was found after --debug.
  EXPECT_NE(help.out.find("--json"), std::string::npos);
}

TEST_F(RootCommand, VersionWithoutTokenSendsNothing) {
  // A missing token is not an error for --version: the client line is still printed and the exit
  // code stays 0.
  auto r = runCli(options({"--version"}, false));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("Client version: telvor-cli/0.1.1")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nServer version: unknown (not configured)\n")) << r.out;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RootCommand, VersionReportsTheServerInEveryCase) {
  // Versions are compared with the minimum of 3.0: 2.9.9 is below it and warns, while 3.0.0-rc1
  // counts as 3.0 and does not. "nightly" is printed as it came, without a warning. An empty
  // answer and a server error change the line but not the exit code.
  struct Case {
    telvor::testing::Route route;
    std::string line;
    bool warns;
  } cases[] = {
      {jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.2.1"})"), "Server version: 3.2.1\n", false},
      {jsonRoute("GET", "/api/version", 200, R"({"backend_version":"2.9.9"})"), "Server version: 2.9.9\n", true},
      {jsonRoute("GET", "/api/version", 200, R"({"backend_version":"3.0.0-rc1"})"), "Server version: 3.0.0-rc1\n", false},
      {jsonRoute("GET", "/api/version", 200, R"({"backend_version":"nightly"})"), "Server version: nightly\n", false},
      {jsonRoute("GET", "/api/version", 200, R"({})"), "Server version: unknown (empty response)\n", false},
      {jsonRoute("GET", "/api/version", 500, "boom"), "Server version: unknown (could not reach server)\n", false},
  };
  for (const auto& c : cases) {
    server.setRoutes({c.route});
    // Forgetting the previous case's requests makes the count of one below apply to this run.
    server.clearRequests();
    auto r = runCli(options({"--version"}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.ends_with(c.line)) << r.out;
    const bool warned = r.err.find("Server version 2.9.9 is below minimum required 3.0, please upgrade") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << r.err;
    // Stops the test here on a wrong count, because the next line reads the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer pat-e2e");
  }
}

TEST_F(RootCommand, DebugLogsTheFailedVersionQueryButNeverTheToken) {
  auto o = options({"--version", "--debug"});
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once instead of running into a timeout.
  o.env["TELVOR_SERVER_URL"] = "http://127.0.0.1:1";
  auto r = runCli(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.ends_with("Server version: unknown (could not reach server)\n"));
  EXPECT_NE(r.err.find("fetching backend version"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("could not fetch backend version"), std::string::npos) << r.err;
  // The token was configured for this run, so its absence from the debug log means something.
  EXPECT_EQ(r.err.find("pat-e2e"), std::string::npos);

  // Both streams into one pipe: the lines come in the order they were written.
  const std::string merged = telvor::testing::shellOutput(
      "HOME=" + home_.path() + " XDG_CONFIG_HOME=" + home_.path() +
      " TELVOR_PAT=pat-e2e TELVOR_SERVER_URL=http://127.0.0.1:1 " + TELVOR_CLI_BINARY +
      " --version --debug 2>&1");
  // Output to a pipe is normally buffered, so the client line has to be flushed before the query
  // starts to come first. If that line were missing, find would give npos, the largest value, and
  // the comparison would fail.
  EXPECT_LT(merged.find("Client version:"), merged.find("fetching backend version")) << merged;
}

TEST_F(RootCommand, ExperimentsPrintsTheListingAndHonoursTheEnvironment) {
  auto o = options({"experiments"}, false);
  // The variable alone must turn the feature off in the listing; no token or server is configured,
  // and the command still succeeds.
  o.env["TELVOR_STREAM_MARKDOWN"] = "false";
  auto r = runCli(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.starts_with("Experimental Features\n\n  Stream Markdown      [off]\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Example: telvor-cli chat --no-stream-markdown\n"));
}

}  // namespace
}  // namespace telvor
