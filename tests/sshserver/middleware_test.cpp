// The session middlewares on a scripted session, and the order of the chain.

#include "sshserver/middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sshserver/server.h"

namespace telvor::sshserver {
namespace {

// Drives the session middlewares without a network: a test fills an in-memory session's public
// fields with what a client would claim, sends it through a chain, then reads back the captured
// output, error text and exit status. A handler reports the end of its session by calling the Done
// it was given, possibly after it has returned, so the tests count or trace those calls too. The
// remaining tests call small helpers directly: the environment lookup, the window clamp and the
// joining of host and port.
class FakeSession : public Session {
 public:
  std::string ip = "192.0.2.7";
  std::string userName = "alice";
  std::optional<Pty> pty;
  std::vector<std::string> env;
  std::string out, err;
  // Stays 0 unless exit is called, so an expected 0 cannot tell exit(0) from no exit at all.
  int status = 0;

  std::string user() const override { return userName; }
  // The logging test expects this port in its line, so the two must change together.
  std::string remoteAddr() const override { return ip + ":50000"; }
  std::string remoteIP() const override { return ip; }
  bool publicKeyOffered() const override { return false; }
  std::vector<std::string> command() const override { return {}; }
  std::vector<std::string> environ() const override { return env; }
  std::optional<Pty> getPty() const override { return pty; }
  std::string clientVersion() const override { return "SSH-2.0-Test"; }
  bool Write(std::string_view b) override {
    out += b;
    return true;
  }
  bool writeStderr(std::string_view b) override {
    err += b;
    return true;
  }
  void exit(int s) override { status = s; }
  term::StreamTerminal& terminal() override { return stream; }
  const base::Context& context() const override { return ctx; }

  // Accepts and drops whatever is written, so terminal output never shows up in out or err.
  term::StreamTerminal stream{[](std::string_view) { return true; }};
  base::Context ctx = base::Context::background();
};

TEST(Middleware, RateLimitRefusesOverTheBurstBeforeThePtyCheck) {
  auto limiter = std::make_shared<RateLimiter>(20, 2, 16);
  int reached = 0;
  int done = 0;
  // Built once and used for all four sessions, so the limiter's count carries over from one to the
  // next.
  const Handler chained =
      chain({rateLimitMiddleware(limiter), requirePtyMiddleware()}, [&](Session&, Done d) {
        ++reached;
        d();
      });
  const auto h = [&](Session& s) { chained(s, [&] { ++done; }); };

  FakeSession withPty;
  withPty.pty = Pty{"xterm", {80, 24}};
  h(withPty);
  // No terminal: refused by the PTY check, but the limiter has already taken a token.
  FakeSession noPty;
  // Spends the second token of 192.0.2.7. With the two middlewares swapped this session would cost
  // nothing, the third would get in and reached would become 2.
  h(noPty);
  EXPECT_EQ(noPty.out, "Requires an active PTY\n");
  EXPECT_EQ(noPty.status, 1);
  EXPECT_EQ(reached, 1);

  FakeSession third;
  third.pty = Pty{"xterm", {80, 24}};
  h(third);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(third.err, "rate limit exceeded, please try again later\r\n");
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(third.status, 1);

  FakeSession other;
  other.ip = "192.0.2.8";
  other.pty = Pty{"xterm", {80, 24}};
  h(other);
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(other.status, 0);
  // Every session, refused or not, was told over.
  EXPECT_EQ(done, 4);
}

TEST(Middleware, ClientChosenTextCannotForgeLogLines) {
  FakeSession s;
  // Escape and carriage return must come out as the visible symbols U+241B and U+240D, and a line
  // feed as a space.
  s.userName = "ev\033[31mil\r\nINFO forged";
  s.pty = Pty{"xterm\nINFO term", {80, 24}};
  ::testing::internal::CaptureStderr();
  chain({loggingMiddleware()}, [](Session&, Done done) { done(); })(s, [] {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Two lines only, the connection's and its end, each whole.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find('\033'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_TRUE(
      log.starts_with("INFO ev\u241b[31mil\u240d INFO forged connect 192.0.2.7:50000 false [] "
                      "xterm INFO term 80 24 SSH-2.0-Test\n"))
      << log;
}

TEST(Middleware, ChainRunsOutermostFirst) {
  std::vector<std::string> trace;
  auto tag = [&](std::string name) -> Middleware {
    // The lambdas copy name, next and done because they run after tag has returned. Only trace is
    // held by reference, so it must outlive the chain.
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Session& s, Done done) {
        trace.push_back(name + ">");
        next(s, [&trace, name, done] {
          trace.push_back("<" + name);
          done();
        });
      };
    };
  };
  FakeSession s;
  Done appDone;
  chain({tag("log"), tag("limit"), tag("pty")}, [&](Session&, Done done) {
    trace.push_back("app");
    // Keeps the completion past the handler's return, like a session that is still running.
    appDone = std::move(done);
  })(s, [&] { trace.push_back("over"); });
  // The chain returns while the session goes on; its end unwinds the middlewares, innermost first.
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "limit>", "pty>", "app"}));
  appDone();
  EXPECT_EQ(trace, (std::vector<std::string>{"log>", "limit>", "pty>", "app", "<pty", "<limit",
                                             "<log", "over"}));
}

TEST(Middleware, EnvValueTakesTheFirstExactName) {
  // The longer name in front shows that a shared prefix is no match. The value keeps its spaces,
  // and an empty variable reads the same as a missing one.
  const std::vector<std::string> env = {"LANG=C", "TELVOR_PAT_X=no", "TELVOR_PAT=  first ",
                                        "TELVOR_PAT=second", "EMPTY="};
  EXPECT_EQ(envValue(env, "TELVOR_PAT"), "  first ");
  EXPECT_EQ(envValue(env, "EMPTY"), "");
  EXPECT_EQ(envValue(env, "MISSING"), "");
  EXPECT_EQ(envValue(env, "LANG"), "C");
}

TEST(ClientWindow, ClaimedSizesAreCappedAndNeverNegative) {
  const struct {
    int width, height, clampedWidth, clampedHeight;
  } cases[] = {
      {80, 24, 80, 24},
      {0, 0, 0, 0},
      {kMaxWindowWidth, kMaxWindowHeight, kMaxWindowWidth, kMaxWindowHeight},
      {kMaxWindowWidth + 1, kMaxWindowHeight + 1, kMaxWindowWidth, kMaxWindowHeight},
      {2147483647, 2147483647, kMaxWindowWidth, kMaxWindowHeight},
      {-1, -2147483647 - 1, 0, 0},  // 2^32 - 1 and 2^31 as the library hands them over
  };
  for (const auto& c : cases) {
    const Window w = clampWindow(c.width, c.height);
    EXPECT_EQ(w.width, c.clampedWidth) << c.width;
    EXPECT_EQ(w.height, c.clampedHeight) << c.height;
  }
}

TEST(ListenAddress, IPv6LiteralsAreBracketed) {
  EXPECT_EQ(joinHostPort("localhost", 2222), "localhost:2222");
  EXPECT_EQ(joinHostPort("0.0.0.0", 22), "0.0.0.0:22");
  // Without the brackets the port's colon could not be told from those of the address.
  EXPECT_EQ(joinHostPort("::1", 2222), "[::1]:2222");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", 7), "[fe80::1%eth0]:7");
}

}  // namespace
}  // namespace telvor::sshserver
