// A hostile server whose answers never end, on every endpoint the one-shot commands call: each
// command ends promptly with its message and status, and holds only a bounded part of the
// answer in memory, whatever the server sends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Chunk;
using telvor::testing::Route;
using telvor::testing::RunResult;

constexpr std::size_t kMiB = std::size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
// Sanitizers reserve terabytes of address space and inflate the resident set: neither bound
// means anything there.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Generous beside the 64 MiB an answer may take; the old client reached gigabytes.
constexpr long kMaxRssKiB = 200L * 1000 * 1000 / 1024;

struct Measured {
  RunResult run;
  long peakRssKiB = -1;
};

// Runs the CLI under GNU time, which starts it from a small process of its own, so that the
// peak resident set it reports is the CLI's alone: the peak wait4 reports for a child of this
// test starts from the test's own. A release build is also held to 2 GiB of address space, so
// that a client that does not bound its reads fails there instead of taking the machine's
// memory.
Measured runMeasured(telvor::testing::RunOptions o, const std::string& rssFile) {
  std::vector<std::string> args = {"-c",
                                   std::string(kSanitized ? "" : "ulimit -v 2097152; ") +
                                       "exec /usr/bin/time -o \"$0\" -f %M \"$@\"",
                                   rssFile, TELVOR_CLI_BINARY};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = std::move(args);
  Measured m{telvor::testing::run("/bin/sh", o)};
  // The figure is the last line; a line about the exit status may come first.
  const std::string report = telvor::testing::readFileOrEmpty(rssFile);
  const auto last = report.find_last_of('\n', report.size() >= 2 ? report.size() - 2 : 0);
  const std::string figure = last == std::string::npos ? report : report.substr(last + 1);
  if (!figure.empty() && figure[0] >= '0' && figure[0] <= '9') m.peakRssKiB = std::stol(figure);
  return m;
}

// `unit` repeated to a slice worth sending at once.
std::string slice(const std::string& unit) {
  std::string out;
  while (out.size() < 64 * 1024) out += unit;
  return out;
}

// An answer that starts with `head` and then repeats `unit` until the client goes away.
Route endless(std::string method, std::string path, int status, const std::string& head,
              const std::string& unit, std::string contentType = "application/json") {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.chunks = {Chunk{head, 0}, Chunk{slice(unit), 0}};
  r.end = Route::End::Endless;
  return r;
}

Route endlessError(std::string method, std::string path) {
  return endless(std::move(method), std::move(path), 500, "", "e", "text/plain");
}

Route answer(std::string method, std::string path, int status, std::string body) {
  return telvor::testing::jsonRoute(std::move(method), std::move(path), status, std::move(body));
}

const std::string kTooLarge = "response too large (over 64 MiB)";
const std::string kAgents = R"({"id":1,"name":"Helper","description":"helps","is_listed":true},)";
const std::string kResult = R"({"title":"T","content":"c","source_type":"web"},)";
const std::string kErrorDetail = "HTTP 500: " + std::string(kMiB, 'e');

struct HostileCase {
  const char* name;
  std::vector<std::string> args;
  std::function<std::vector<Route>()> routes;
  int exitCode;
  std::string err;                      // exact, unless `errContains` is given
  std::string errContains = {};         // a part of stderr (with --debug, whose lines vary)
  std::optional<std::string> out = {};  // exact, with "{server}" for the server address
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileServer : public telvor::testing::CliTest,
                      public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileServer, CommandsEndWithBoundedMemory) {
  const auto& c = GetParam();
  server.setRoutes(c.routes());
  auto o = options(c.args);
  o.timeout = 120s;
  const auto started = std::chrono::steady_clock::now();
  const Measured m = runMeasured(o, tmp_.file("peak-rss"));
  const RunResult& r = m.run;
  const auto took = std::chrono::steady_clock::now() - started;

  // Figures for whoever tunes the bounds; they are not the test's verdict.
  std::printf("%s: peak RSS %.1f MiB, %.1f s\n", c.name, static_cast<double>(m.peakRssKiB) / 1024,
              std::chrono::duration<double>(took).count());
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, kSanitized ? 90s : 30s);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err.substr(0, 2000);
  if (c.errContains.empty()) {
    EXPECT_EQ(r.err.size(), c.err.size());
    EXPECT_TRUE(r.err == c.err) << r.err.substr(0, 2000);
  } else {
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err.substr(0, 2000);
  }
  if (c.out) {
    std::string expected = *c.out;
    if (const auto at = expected.find("{server}"); at != std::string::npos)
      expected.replace(at, 8, server.url());
    EXPECT_EQ(r.out, expected);
  }
  ASSERT_GT(m.peakRssKiB, 0);
  if (!kSanitized) {
    EXPECT_LT(m.peakRssKiB, kMaxRssKiB);
  }
}

std::vector<Route> connectionChecked(Route last) {
  return {answer("GET", "/api/", 404, R"({"detail":"Not Found"})"),
          answer("GET", "/api/me", 200, R"({"email":"a@b.c"})"), std::move(last)};
}

const std::string kValidated =
    "Config:  environment variables\nServer:  {server}\nStatus:  connected and authenticated\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServer,
    ::testing::Values(
        // Endless successful answers fail as too large, also when that is the only answer.
        HostileCase{"agents",
                    {"agents"},
                    [] { return std::vector{endless("GET", "/api/persona", 200, "[", kAgents)}; },
                    1,
                    "Error: failed to list agents: " + kTooLarge + "\n"},
        HostileCase{"search",
                    {"search", "--max-output", "0", "q"},
                    [] {
                      return std::vector{
                          endless("POST", "/api/search", 200, R"({"results":[)", kResult)};
                    },
                    1,
                    "Error: search failed: " + kTooLarge + "\n"},
        // The version is optional: its failure is logged, and the command goes on.
        HostileCase{"version_of_validate",
                    {"validate-config", "--debug"},
                    [] {
                      return connectionChecked(
                          endless("GET", "/api/version", 200, R"({"backend_version":")", "9"));
                    },
                    0,
                    "",
                    "could not fetch backend version error=\"" + kTooLarge + "\"",
                    kValidated},
        HostileCase{"version_report",
                    {"--version", "--debug"},
                    [] {
                      return std::vector{
                          endless("GET", "/api/version", 200, R"({"backend_version":")", "9")};
                    },
                    0,
                    "",
                    "could not fetch backend version error=\"" + kTooLarge + "\""},
        // The connection test reads the status of its two probes and at most an excerpt.
        HostileCase{"connection_test_root",
                    {"validate-config"},
                    [] { return std::vector{endless("GET", "/api/", 403, "", "<html>")}; },
                    4,
                    "Error: connection check failed: HTTP 403 on base URL \u2014 the server is "
                    "blocking all traffic.\n  This is likely a firewall, WAF, or IP allowlist "
                    "restriction\n"},
        HostileCase{"connection_test_me",
                    {"validate-config"},
                    [] {
                      return std::vector{answer("GET", "/api/", 404, "{}"),
                                         endless("GET", "/api/me", 401, "", "x", "text/plain")};
                    },
                    4,
                    "Error: connection check failed: invalid personal access token.\n  " +
                        std::string(300, 'x') + "\n"},
        // Endless error bodies: the first MiB is the detail.
        HostileCase{"agents_error",
                    {"agents"},
                    [] { return std::vector{endlessError("GET", "/api/persona")}; },
                    8,
                    "Error: failed to list agents: " + kErrorDetail + "\n"},
        HostileCase{"search_error",
                    {"search", "--max-output", "0", "q"},
                    [] { return std::vector{endlessError("POST", "/api/search")}; },
                    8,
                    "Error: search failed: " + kErrorDetail + "\n"},
        HostileCase{
            "validate_error",
            {"validate-config"},
            [] {
              return std::vector{answer("GET", "/api/", 404, "{}"), endlessError("GET", "/api/me")};
            },
            8,
            "Error: connection check failed: HTTP 500: HTTP 500\n  Response: " +
                std::string(300, 'e') + "\n"},
        HostileCase{"ask_error",
                    {"ask", "q"},
                    [] { return std::vector{endlessError("POST", "/api/chat/send-chat-message")}; },
                    8,
                    "Error: " + kErrorDetail + "\n",
                    "",
                    "\n"},
        // A streamed answer whose first line never ends.
        HostileCase{"ask_endless_line",
                    {"ask", "q"},
                    [] {
                      return std::vector{endless("POST", "/api/chat/send-chat-message", 200,
                                                 telvor::testing::sessionLine("s-1"), "x",
                                                 "application/x-ndjson")};
                    },
                    1,
                    "Error: stream read error: token too long\n",
                    "",
                    "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvor
