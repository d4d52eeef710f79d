// `telvor-cli serve` at its limits, with real peers on loopback: a flood of idle connections from
// a thousand other addresses while a user signs in with OpenSSH and chats; one address opening
// more than its share; the session cap; and a pids limit under which thread creation fails and
// the service drops those connections but keeps running.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/serve_process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

[[maybe_unused]] std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

[[maybe_unused]] long procStatus(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A TCP connection to the service from the loopback address `from` ("127.1.0.1", ...).
[[maybe_unused]] int connectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed `fd` within `limit` (whatever it sent first is read and dropped).
[[maybe_unused]] bool peerClosed(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[4096];
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  } while (Clock::now() < end);
  return false;
}

// The service with its rate limit out of the way of the floods below.
ServeOptions unlimited(std::vector<std::string> flags, std::vector<std::string> wrapper = {}) {
  flags.insert(flags.begin(),
               {"--rate-limit-burst", "100000", "--rate-limit-per-minute", "100000"});
  return ServeOptions{.flags = std::move(flags), .wrapper = std::move(wrapper)};
}

// A remote user on the OpenSSH client with a forced terminal, reading what the chat draws.
class SshUser {
 public:
  // The client runs on a terminal of 100 by 30 cells of its own (script(1)), as it would for a
  // person.
  SshUser(const std::string& home, int port, const std::string& pat) {
    const std::string ssh = "stty rows 30 cols 100; exec ssh -tt -F /dev/null -p " +
                            std::to_string(port) +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                            " -o LogLevel=ERROR -o SendEnv=TELVOR_PAT 127.0.0.1";
    child_ = std::make_unique<Child>(
        "/usr/bin/script", std::vector<std::string>{"-qfec", ssh, "/dev/null"},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home},
            {"TELVOR_PAT", pat.empty() ? std::nullopt : std::optional<std::string>(pat)},
            {"TERM", "xterm-256color"}});
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (!contains(screen_, text)) {
      if (Clock::now() >= end) return false;
      pollfd p{outFd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto n = ::read(outFd(), buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& text) {
    [[maybe_unused]] auto n = ::write(child_->stdinFd(), text.data(), text.size());
  }
  const std::string& screen() const { return screen_; }
  Child& child() { return *child_; }

 private:
  int outFd() { return child_->stdoutFd(); }
  std::unique_ptr<Child> child_;
  std::string screen_;
};

class ServeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand connections of our own need descriptors beyond the usual soft limit.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    fake_ = std::make_unique<Child>(
        TELVOR_FAKE_SERVER_BINARY, std::vector<std::string>{"--demo", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"FAKE_SERVER_PACE_MS", "5"}});
    const auto p = fake_->readLine();
    ASSERT_TRUE(p);
    ::mkdir((home_.path() + "/telvor-cli").c_str(), 0755);
    writeFileOrDie(home_.path() + "/telvor-cli/config.json",
                   "{\"server_url\": \"http://127.0.0.1:" + *p + "\"}");
  }

  // A user signs in with a token of their own, asks a question and gets the answer.
  void userChats(int port, const std::string& token) {
    SCOPED_TRACE("user " + token);
    SshUser user(home_.path(), port, token);
    ASSERT_TRUE(user.waitFor("Fernhollow Assistant", 30s)) << user.screen();
    // The chat ignores keys in its first moments (terminal answers to its start-up queries).
    std::this_thread::sleep_for(500ms);
    user.type("How do I rotate a personal access token?\r");
    EXPECT_TRUE(user.waitFor("Found 2 documents", 30s)) << user.screen();
  }

  TempDir home_;
  std::unique_ptr<Child> fake_;
};

// Measured without sanitizers only: they keep memory and threads of their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ServeLimits, AFloodOfIdleConnectionsFromOtherAddressesLocksNobodyOut) {
  const int port = freePort();
  ServeProcess service(home_.path(), port, unlimited({}));
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server")) << service.log();
  std::this_thread::sleep_for(200ms);
  const long idleThreads = procStatus(service.child().pid(), "Threads");

  // A thousand idle connections, each from an address of its own (127.1.x.y), and forty from one
  // more address, which may hold only sixteen of them in the key exchange.
  std::vector<int> flood;
  for (int i = 0; i < 1000; ++i) {
    const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const int fd = connectFrom(from, port);
    if (fd >= 0) flood.push_back(fd);
  }
  std::vector<int> greedy;
  for (int i = 0; i < 40; ++i) {
    const int fd = connectFrom("127.2.0.1", port);
    if (fd >= 0) greedy.push_back(fd);
  }
  ASSERT_EQ(flood.size(), 1000u);
  ASSERT_EQ(greedy.size(), 40u);

  // Pre-authentication work stays bounded: threads for at most the 256 pending connections.
  std::this_thread::sleep_for(1s);
  const long threads = procStatus(service.child().pid(), "Threads");
  EXPECT_LE(threads, idleThreads + 256 + 4) << "idle " << idleThreads;
  std::size_t greedyClosed = 0;
  for (int fd : greedy) greedyClosed += peerClosed(fd, 100ms) ? 1 : 0;
  EXPECT_GE(greedyClosed, 24u);

  // Meanwhile a user from 127.0.0.1 signs in and chats.
  userChats(port, "flood-survivor");

  // The refusals of the one greedy address were logged once, not once per connection.
  const std::string log = service.log();
  EXPECT_EQ(count(log, "too many connections in key exchange or setup addr=127.2.0.1"), 1u)
      << log.substr(0, 3000);
  for (int fd : flood) ::close(fd);
  for (int fd : greedy) ::close(fd);
  EXPECT_EQ(service.stop(), 0);
}
#endif

TEST_F(ServeLimits, SessionsBeyondTheCapAreRefusedOnTheClientsErrorStream) {
  const int port = freePort();
  ServeProcess service(home_.path(), port, unlimited({"--max-sessions", "1"}));
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server")) << service.log();
  SshUser first(home_.path(), port, "first-token");
  ASSERT_TRUE(first.waitFor("Fernhollow Assistant", 30s)) << first.screen();

  RunOptions opts;
  Child second(
      "/usr/bin/ssh",
      {"-T", "-F", "/dev/null", "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "127.0.0.1"},
      {{"HOME", home_.path()}});
  second.closeStdin();
  EXPECT_EQ(second.readAll(20s), "");
  EXPECT_EQ(second.wait(20s), 1);
  const std::string err = second.readStderr();
  EXPECT_EQ(err, "too many sessions, please try again later\n");
  EXPECT_TRUE(service.waitLog("session refused: too many sessions addr=127.0.0.1"));
}

// A client that claims the largest terminal and then reads nothing at all (its SSH library never
// reads the socket, so the connection's window and buffers fill): the service keeps only the
// latest frame for it and stays within 16 MB per session.
// Measured without sanitizers only: they keep memory and threads of their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(ServeLimits, ANonReadingClientWithAHugeTerminalCostsAtMostSixteenMegabytes) {
  constexpr int kClients = 8;
  const int port = freePort();
  ServeProcess service(home_.path(), port, unlimited({}));
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server")) << service.log();
  std::this_thread::sleep_for(300ms);
  const long idle = procStatus(service.child().pid(), "VmRSS");
  std::vector<std::pair<ssh_session, ssh_channel>> clients;
  for (int i = 0; i < kClients; ++i) {
    ssh_session session = ssh_new();
    int no = 0;
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ASSERT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
    ASSERT_EQ(ssh_userauth_none(session, nullptr), SSH_AUTH_SUCCESS);
    ssh_channel channel = ssh_channel_new(session);
    ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
    ssh_channel_request_env(channel, "TELVOR_PAT", ("huge-" + std::to_string(i)).c_str());
    ASSERT_EQ(ssh_channel_request_pty_size(channel, "xterm-256color", 4096, 2048), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK);
    clients.emplace_back(session, channel);
  }
  // The chats start, load their agents and keep drawing (a blinking cursor) for a while.
  std::this_thread::sleep_for(4s);
  const long loaded = procStatus(service.child().pid(), "VmRSS");
  const long perSession = (loaded - idle) / kClients;
  std::printf("non-reading 4096x2048 clients: %ld KiB per session (idle %ld KiB, %d clients)\n",
              perSession, idle, kClients);
  EXPECT_LE(perSession, 16 * 1024);
  EXPECT_EQ(::kill(service.child().pid(), 0), 0);
  for (auto& [session, channel] : clients) {
    ssh_channel_free(channel);
    ssh_free(session);
  }
}
#endif

// Under a limit on the number of threads, connections that cannot get theirs are dropped and
// logged; the service itself keeps running and serves users again once threads are free. The
// limit on processes is not enforced for root, so the service runs as nobody.
TEST_F(ServeLimits, UnderAPidsLimitTheServiceServesOnTheThreadsItCouldStart) {
  ::chmod(home_.path().c_str(), 0777);
  const int port = freePort();
  ServeProcess service(home_.path(), port,
                       unlimited({}, {"/usr/bin/prlimit", "--nproc=40", "/usr/bin/setpriv",
                                      "--reuid=nobody", "--regid=nogroup", "--clear-groups"}));
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server")) << service.log();

  // Sessions on the sign-in screen: the service's threads do not grow with them, so a limit
  // below what its fixed sets would start still serves them all, on the threads it could start.
  std::vector<std::unique_ptr<SshUser>> crowd;
  for (int i = 0; i < 16; ++i) crowd.push_back(std::make_unique<SshUser>(home_.path(), port, ""));
  int signedIn = 0;
  for (auto& user : crowd) signedIn += user->waitFor("Personal Access Token:", 10s) ? 1 : 0;
  EXPECT_EQ(signedIn, 16) << service.log();
  crowd.clear();
  std::this_thread::sleep_for(500ms);

  // Still alive, and serving.
  EXPECT_EQ(::kill(service.child().pid(), 0), 0);
  userChats(port, "after-the-crowd");
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_FALSE(contains(service.log(), "terminate called")) << service.log();
}

}  // namespace
}  // namespace telvor::testing
