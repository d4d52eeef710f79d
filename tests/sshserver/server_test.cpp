// The SSH server with real clients on loopback: the OpenSSH client for sessions, raw sockets for
// clients that stall or talk nonsense, and the libssh client for one that never authenticates.

#include "sshserver/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/work_pool.h"
#include "sshserver/middleware.h"
#include "sshserver/poll_loop.h"
#include "support/process.h"
#include "support/threads.h"
#include "term/loop.h"
#include "term/program.h"

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSsh = "/usr/bin/ssh";

class ServerTest : public ::testing::Test {
 protected:
  // A handler that does its work before it returns, on the shared pool.
  void start(std::function<void(Session&)> body, ServerOptions options = {}) {
    start(blocking(std::move(body)), std::move(options));
  }
  void start(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    options.hostKeyPath = dir.file("keys/host_ed25519");
    options.handler = std::move(handler);
    auto made = Server::New(std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    server = std::move(*made);
    ASSERT_TRUE(server->listen());
    serving = std::thread([this] { served = server->serve(); });
  }
  void TearDown() override {
    if (server) {
      auto [ctx, cancel] = base::withTimeout(base::Context::background(), 5s);
      (void)server->shutdown(ctx);
      cancel();
    }
    if (serving.joinable()) serving.join();
    server.reset();
  }

  std::vector<std::string> sshArgs(std::vector<std::string> extra) {
    // The user's own ssh configuration and known hosts are kept out, since each test has its own
    // key directory and a port may come round again with another key. BatchMode makes ssh fail
    // instead of waiting at a prompt.
    std::vector<std::string> args = {"-F",       "/dev/null",
                                     "-p",       std::to_string(server->port()),
                                     "-o",       "StrictHostKeyChecking=no",
                                     "-o",       "UserKnownHostsFile=/dev/null",
                                     "-o",       "BatchMode=yes",
                                     "-o",       "LogLevel=ERROR",
                                     "127.0.0.1"};
    // Extra options go in front because the host must stay last: ssh would take words after it as
    // the remote command. For an option given twice, ssh keeps the first value, so extras also win
    // over the defaults.
    args.insert(args.begin(), extra.begin(), extra.end());
    return args;
  }

  // A libssh client whose key exchange with the server is done.
  ssh_session connectLibssh() {
    ssh_session client = ssh_new();
    // libssh reads the port through a pointer to an integer, hence the local variable.
    const int port = server->port();
    ssh_options_set(client, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(client, SSH_OPTIONS_PORT, &port);
    ssh_options_set(client, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. The
    // session is returned even after a failure, and the caller must free it.
    EXPECT_EQ(ssh_connect(client), SSH_OK) << ssh_get_error(client);
    return client;
  }

  int connectRaw() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // Reads until the server closes; false when it is still open at the limit.
  static bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop notice the limit even when the server stays
      // silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::read(fd, buf, sizeof buf);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Bytes that arrive before that, such as a greeting, are thrown away.
      if (n <= 0) return true;
    }
    return false;
  }

  testing::TempDir dir;
  std::unique_ptr<Server> server;
  std::thread serving;
  // Written by the serving thread, so read it only after serving.join().
  base::Status served;
};

TEST_F(ServerTest, ExecWithoutPtyIsRefusedAndDisconnectsCleanly) {
  start(chain({requirePtyMiddleware()}, blocking([](Session& s) { s.Write("unreachable\n"); })));
  testing::Child ssh(kSsh, sshArgs({"-T"}));
  ssh.closeStdin();
  const std::string out = ssh.readAll(20s);
  EXPECT_EQ(ssh.wait(20s), 1);
  EXPECT_EQ(out, "Requires an active PTY\n");
}

// A UI program on the session's terminal that leaves work behind it: a command that ignores its
// stop token, a timer far off, a wait nobody answers. It quits on "q".
class LingeringModel : public term::Model {
 public:
  term::Cmd Init() override {
    return term::Batch({
        [](std::stop_token) -> term::Msg {
          std::this_thread::sleep_for(2s);
          return {};
        },
        term::Tick(1h, [](auto) -> term::Msg { return {}; }),
        [](std::stop_token) -> term::Msg {
          return term::AwaitMsg{[](std::function<void(term::Msg)>) {}};
        },
    });
  }
  term::Cmd Update(const term::Msg& msg) override {
    if (const auto* k = msg.msg_as<term::KeyMsg>(); k && k->string() == "q") return term::Quit();
    return nullptr;
  }
  std::string View() override { return "ready"; }
};

// Sessions come and go: neither the session's threads nor its program's outlive it (the
// process's pool of background commands and its loop threads are shared, of fixed sizes, and
// not counted).
TEST_F(ServerTest, NoThreadOutlivesItsSession) {
  start([](Session& s) {
    LingeringModel model;
    term::Program program(model, s.terminal());
    (void)program.run();
  });
  auto& pool = base::WorkPool::shared();
  const auto others = [&] {
    return telvor::testing::threadCount() - pool.started() - term::Loop::started() -
           PollLoop::started();
  };
  const std::size_t before = others();
  for (int i = 0; i < 3; ++i) {
    testing::Child ssh(kSsh, sshArgs({"-tt"}));
    std::string seen;
    const auto shown = Clock::now() + 20s;
    while (seen.find("ready") == std::string::npos && Clock::now() < shown) {
      pollfd p{ssh.stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const auto n = ::read(ssh.stdoutFd(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(seen.find("ready"), std::string::npos) << seen;
    ASSERT_EQ(::write(ssh.stdinFd(), "q", 1), 1);
    ssh.readAll(20s);
    EXPECT_EQ(ssh.wait(20s), 0);
    const auto end = Clock::now() + 1500ms;
    while (others() != before && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(others(), before) << "session " << i;
  }
}

TEST_F(ServerTest, SessionSeesItsTerminalEnvironmentAndCommand) {
  start([](Session& s) {
    const auto pty = s.getPty();
    s.Write("user=" + s.user() + " pty=" + (pty ? pty->term : "none") +
            " pat=" + envValue(s.environ(), "TELVOR_PAT") +
            " cmd=" + (s.command().empty() ? "" : s.command().front()) + " ip=" + s.remoteIP() +
            " version=" + s.clientVersion().substr(0, 8) + "\n");
    s.exit(3);
  });
  testing::Child ssh(kSsh, sshArgs({"-tt", "-l", "bob", "-o", "SendEnv=TELVOR_PAT"}),
                     {{"TELVOR_PAT", " tok "}, {"TERM", "xterm-256color"}});
  const std::string out = ssh.readAll(20s);
  EXPECT_EQ(ssh.wait(20s), 3);
  EXPECT_NE(out.find("user=bob pty=xterm-256color pat= tok  cmd= ip=127.0.0.1 version=SSH-2.0-"),
            std::string::npos)
      << out;
}

TEST_F(ServerTest, StalledAndGarbageClientsAreDroppedAndServingGoesOn) {
  ServerOptions options;
  options.handshakeTimeout = 1s;
  start([](Session& s) { s.Write("hello\n"); }, options);

  // This connection never sends a byte, so only the handshake deadline can end it.
  const int stalled = connectRaw();
  const int garbage = connectRaw();
  const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(garbage, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(closedWithin(garbage, 10s));
  EXPECT_TRUE(closedWithin(stalled, 10s));  // after the 1 s handshake deadline
  ::close(stalled);
  ::close(garbage);

  // An ordinary session after both drops shows that the accept loop outlived them.
  testing::Child ssh(kSsh, sshArgs({"-T"}));
  ssh.closeStdin();
  EXPECT_EQ(ssh.readAll(20s), "hello\n");
  EXPECT_EQ(ssh.wait(20s), 0);
}

TEST_F(ServerTest, AClientThatNeverOpensASessionIsDropped) {
  ServerOptions options;
  options.setupTimeout = 1s;
  start([](Session&) {}, options);
  ssh_session client = connectLibssh();
  // The key exchange is done; no authentication follows.
  const auto start = Clock::now();
  // Watches the socket underneath libssh, which takes bytes away from the library; after this the
  // session is only fit to be freed.
  EXPECT_TRUE(closedWithin(ssh_get_fd(client), 10s));
  // Guards against a drop that comes at once for some other reason. The bound is half the 1 s
  // timeout because the server's clock may have started before this one.
  EXPECT_GE(Clock::now() - start, 500ms);
  ssh_free(client);
}

// A client may claim any terminal size up to 2^32 cells a side; the session sees it capped.
TEST_F(ServerTest, AClaimedTerminalSizeIsCapped) {
  start([](Session& s) {
    const auto pty = s.getPty();
    s.Write(pty ? std::to_string(pty->window.width) + "x" + std::to_string(pty->window.height)
                : "none");
    s.exit(0);
  });
  ssh_session client = connectLibssh();
  ASSERT_EQ(ssh_userauth_none(client, nullptr), SSH_AUTH_SUCCESS) << ssh_get_error(client);
  ssh_channel channel = ssh_channel_new(client);
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK) << ssh_get_error(client);
  ASSERT_EQ(ssh_channel_request_pty_size(channel, "xterm", 2147483647, 2147483647), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK);
  std::string out;
  char buf[256];
  int n = 0;
  while ((n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 10000)) > 0) out.append(buf, n);
  EXPECT_EQ(out, std::to_string(kMaxWindowWidth) + "x" + std::to_string(kMaxWindowHeight));
  ssh_channel_free(channel);
  ssh_disconnect(client);
  ssh_free(client);
}

TEST_F(ServerTest, IdleMeansNoInputFromTheClient) {
  ServerOptions options;
  options.idleTimeout = 1s;
  std::atomic<bool> cancelled{false};
  start(
      [&](Session& s) {
        // Output (a blinking cursor, say) does not keep the session alive.
        while (!s.context().cancelled()) {
          s.Write(".");
          std::this_thread::sleep_for(50ms);
        }
        cancelled = true;
      },
      options);
  const auto begin = Clock::now();
  testing::Child ssh(kSsh, sshArgs({"-tt"}));
  ssh.readAll(20s);
  EXPECT_EQ(ssh.wait(20s), 0);
  EXPECT_TRUE(cancelled.load());
  EXPECT_LT(Clock::now() - begin, 15s);
}

TEST_F(ServerTest, MaxSessionTimeEndsABusySession) {
  ServerOptions options;
  options.maxTimeout = 1500ms;
  start(
      [&](Session& s) {
        while (!s.context().cancelled()) std::this_thread::sleep_for(20ms);
      },
      options);
  const auto begin = Clock::now();
  // The client leaves while we type: its closed stdin must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  testing::Child ssh(kSsh, sshArgs({"-tt"}));
  // Keep typing: input resets the idle clock, not the session's maximum.
  for (int i = 0; i < 200 && Clock::now() - begin < 10s; ++i) {
    if (::write(ssh.stdinFd(), "x", 1) != 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ssh.wait(20s), 0);
  EXPECT_LT(Clock::now() - begin, 12s);
}

TEST_F(ServerTest, LimitsOfCenturiesNeverExpire) {
  ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds::max();
  options.maxTimeout = std::chrono::milliseconds::max();
  std::atomic<bool> cancelled{true};
  start(
      [&](Session& s) {
        std::this_thread::sleep_for(500ms);
        cancelled = s.context().cancelled();
      },
      options);
  testing::Child ssh(kSsh, sshArgs({"-tt"}));
  EXPECT_EQ(ssh.wait(20s), 0);
  EXPECT_FALSE(cancelled.load());
}

TEST_F(ServerTest, ShutdownWaitsForOpenSessionsUntilItsDeadline) {
  std::atomic<int> running{0};
  start([&](Session& s) {
    ++running;
    while (!s.context().cancelled()) std::this_thread::sleep_for(20ms);
    // What a chat writes as it ends: the user's terminal back to normal.
    s.Write("terminal restored\r\n");
  });
  testing::Child ssh(kSsh, sshArgs({"-tt"}));
  for (int i = 0; i < 400 && running.load() == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(running.load(), 1);
  EXPECT_EQ(server->activeSessions(), 1u);

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 500ms);
  auto result = server->shutdown(ctx);
  cancel();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<base::DeadlineExceededError>());
  serving.join();
  EXPECT_TRUE(served.error().is<ServerClosedError>());
  // Dropping the server ends the session it could not wait for, but not before the session has
  // put the user's terminal back.
  server.reset();
  EXPECT_NE(ssh.readAll(20s).find("terminal restored"), std::string::npos);
  EXPECT_GE(ssh.wait(20s), 0);
}

TEST_F(ServerTest, APortBeyondSixteenBitsIsRefused) {
  for (const char* port : {"65536", "89000", "99999999999999999999999"}) {
    ServerOptions options;
    options.address = std::string("127.0.0.1:") + port;
    options.hostKeyPath = dir.file("keys/host_ed25519");
    options.handler = [](Session&, Done done) { done(); };
    auto made = Server::New(std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    const auto listened = (*made)->listen();
    ASSERT_FALSE(listened) << port << " became " << (*made)->port();
    EXPECT_EQ(listened.error().message(),
              std::string("listen tcp 127.0.0.1:") + port + ": invalid port");
  }
}

TEST_F(ServerTest, ShutdownWithoutSessionsIsImmediate) {
  start([](Session&) {});
  const int stalled = connectRaw();  // a handshake in progress does not hold up the shutdown
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 10s);
  const auto begin = Clock::now();
  EXPECT_TRUE(server->shutdown(ctx));
  cancel();
  EXPECT_LT(Clock::now() - begin, 3s);
  serving.join();
  EXPECT_TRUE(served.error().is<ServerClosedError>());
  ::close(stalled);
}

}  // namespace
}  // namespace telvor::sshserver
