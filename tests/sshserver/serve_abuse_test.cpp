// `telvor-cli serve` under abuse on loopback, in waves that end by themselves: connections that
// send garbage, stall before the handshake or give up in the middle of it, 200 sessions at once
// that sit on the sign-in screen and never send a key, clients that leave in the middle of signing
// in or while an answer streams. Throughout, a well-behaved user still gets a working chat; after
// every wave the service is back to its idle threads and its memory stops growing; at exit the
// leak checker (in the sanitizer build) finds nothing; and no token ever reaches its log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/work_pool.h"
#include "sshserver/ssh_user.h"
#include "support/process.h"
#include "support/serve_process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWaves = 3;
// The service's shared threads, fixed by the cores (the same for the child): its pool of
// background commands and its UI loops, at most one per core.
const long kPoolThreads = static_cast<long>(telvor::base::defaultPoolSize()) +
                          static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
constexpr int kGarbagePerWave = 200;
constexpr int kStallsPerWave = 40;
constexpr int kCutHandshakesPerWave = 20;
constexpr int kIdleSessionsPerWave = 200;
constexpr int kCutSignInsPerWave = 6;
constexpr int kCutStreamsPerWave = 6;
constexpr int kClientThreads = 8;

constexpr const char* kQuestion = "How do I rotate a personal access token?";
constexpr const char* kOperatorToken = "operator-secret-4b1d";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A number from /proc/<pid>/status ("VmRSS" in KiB, "Threads"); -1 when the process is gone.
long procStatus(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int connectRaw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset instead of an orderly end, as a crashed client would.
void resetAndClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// True once the peer has closed `fd` (end of stream or a reset), reading whatever comes first.
bool peerClosed(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[4096];
  do {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  } while (Clock::now() < end);
  return false;
}

// What every thread of `pid` is doing, from the debugger, for a failure message.
std::string threadStacks(int pid) {
  const std::string stacks =
      shellOutput("timeout 60 gdb -p " + std::to_string(pid) +
                  " -batch -nx -ex 'thread apply all bt 30' 2>&1 | grep -E '^(Thread|#)'");
  return stacks.substr(0, 60000);
}

// The service for the abusers: no rate limit, --debug lines, and the leak checker armed.
ServeOptions abuseOptions() {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Leaks are reported at exit; a small hold on freed memory keeps the checker's own share of
  // the service's memory down.
  asan += std::string(asan.empty() ? "" : ":") + "quarantine_size_mb=16:detect_leaks=1";
  return ServeOptions{
      .flags = {"--debug", "--rate-limit-burst", "1000000", "--rate-limit-per-minute", "1000000",
                // Every abuser comes from loopback: one address holding them all.
                "--max-pending-per-ip", "1000"},
      .env = {{"ASAN_OPTIONS", asan}}};
}

// Runs `task(i)` for i in [0, count) on a few threads.
void inParallel(int count, const std::function<void(int)>& task) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) task(i);
    });
  }
  for (auto& t : threads) t.join();
}

// What garbage connections send: an HTTP request, noise, a banner followed by a broken packet, an
// endless banner line, an unsupported protocol version.
std::vector<std::string> garbagePayloads() {
  std::mt19937 random(20261215);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  return {
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      noise,
      "SSH-2.0-abuser\r\n" + noise,
      std::string(70000, 'A'),
      "SSH-1.5-abuser\r\n",
      "SSH-2.0-abuser\r\n\x00\x00\x10\x00\x04\x14" + noise.substr(0, 64),
  };
}

class ServeAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // writing into connections the server has dropped
    fake_ = std::make_unique<Child>(
        TELVOR_FAKE_SERVER_BINARY, std::vector<std::string>{"--demo", "--port", "0"},
        std::map<std::string, std::optional<std::string>>{{"FAKE_SERVER_PACE_MS", "20"}});
    const auto p = fake_->readLine();
    ASSERT_TRUE(p);
    const std::string url = "http://127.0.0.1:" + *p;
    ::mkdir((home_.path() + "/telvor-cli").c_str(), 0700);
    // The operator's own token must never serve a remote user, nor be logged.
    writeFileOrDie(home_.path() + "/telvor-cli/config.json",
                   "{\"server_url\": \"" + url + "\", \"api_key\": \"" + kOperatorToken + "\"}");
  }

  // A remote user with a token of their own gets the chat and an answer, however busy the service.
  void wellBehavedUserChats(int port, const std::string& token) {
    SCOPED_TRACE("well-behaved user " + token);
    User user;
    ASSERT_TRUE(user.open(port, token));
    ASSERT_TRUE(user.waitFor("Fernhollow Assistant", 60s)) << user.screen();
    // The chat ignores keys in its first moments (terminal answers to its start-up queries).
    std::this_thread::sleep_for(500ms);
    const std::size_t before = user.screen().size();
    ASSERT_TRUE(user.type(std::string(kQuestion) + "\r"));
    EXPECT_TRUE(user.waitFor("Found 2 documents", 60s, before)) << user.screen();
    user.leave();
  }

  std::vector<std::string> tokens_;
  std::mutex tokensMutex_;
  std::string newToken(const std::string& kind) {
    std::lock_guard lock(tokensMutex_);
    tokens_.push_back("abuse-" + kind + "-secret-" + std::to_string(tokens_.size()));
    return tokens_.back();
  }

  TempDir home_;
  std::unique_ptr<Child> fake_;
};

TEST_F(ServeAbuse, KeepsServingThroughWavesOfAbusersWithoutGrowingOrLeaking) {
  ServeProcess service(home_.path(), freePort(), abuseOptions());
  ASSERT_TRUE(service.waitLog("Starting Telvor SSH server", 30s)) << service.log();
  const int port = service.port();
  std::this_thread::sleep_for(300ms);
  const long idleThreads = procStatus(service.pid(), "Threads");
  ASSERT_GT(idleThreads, 0);

  // Held from the start: one connection that never says a word, and one that finishes the key
  // exchange and never authenticates. The service drops both on its own deadlines.
  const int silent = connectRaw(port);
  ASSERT_GE(silent, 0);
  ssh_session unauthenticated = ssh_new();
  {
    int no = 0;
    ssh_options_set(unauthenticated, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(unauthenticated, SSH_OPTIONS_PORT, &port);
    ssh_options_set(unauthenticated, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(unauthenticated, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ASSERT_EQ(ssh_connect(unauthenticated), SSH_OK) << ssh_get_error(unauthenticated);
  }
  const auto heldSince = Clock::now();

  const auto garbage = garbagePayloads();
  std::vector<long> rssAfterWave;
  for (int wave = 1; wave <= kWaves; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    const auto waveStart = Clock::now();

    // Stalls before the handshake, held for the whole wave.
    std::vector<int> stalls;
    for (int i = 0; i < kStallsPerWave; ++i) {
      const int fd = connectRaw(port);
      if (fd >= 0) stalls.push_back(fd);
    }
    EXPECT_EQ(stalls.size(), static_cast<std::size_t>(kStallsPerWave));

    // Sessions that sit on the sign-in screen and never send a key, all open at once.
    std::vector<std::unique_ptr<User>> idle(kIdleSessionsPerWave);
    std::atomic<int> idleUp{0};
    inParallel(kIdleSessionsPerWave, [&](int i) {
      auto user = std::make_unique<User>();
      if (user->open(port, "") && user->waitFor("Personal Access Token:", 60s)) ++idleUp;
      idle[static_cast<std::size_t>(i)] = std::move(user);
    });
    EXPECT_EQ(idleUp.load(), kIdleSessionsPerWave);

    // While they are open: garbage, cut handshakes, users leaving mid-sign-in and mid-answer,
    // and one user who just wants to chat.
    std::thread wellBehaved([&] { wellBehavedUserChats(port, newToken("good")); });
    std::thread garbageSender([&] {
      for (int i = 0; i < kGarbagePerWave; ++i) {
        const int fd = connectRaw(port);
        if (fd < 0) continue;
        const std::string& payload = garbage[static_cast<std::size_t>(i) % garbage.size()];
        [[maybe_unused]] auto n = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        // Alternately an orderly close and a reset; the service must not care.
        if (i % 2 == 0) {
          ::close(fd);
        } else {
          resetAndClose(fd);
        }
      }
      for (int i = 0; i < kCutHandshakesPerWave; ++i) {
        const int fd = connectRaw(port);
        if (fd < 0) continue;
        const std::string banner = "SSH-2.0-abuser\r\n";
        [[maybe_unused]] auto n = ::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
        // Wait for the service's own banner and key exchange offer, then leave half-way.
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) > 0) n = ::read(fd, buf, sizeof buf);
        const std::string half("\x00\x00\x05\xdc\x0a\x14", 6);
        n = ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        if (i % 2 == 0) {
          ::close(fd);
        } else {
          resetAndClose(fd);
        }
      }
    });
    std::thread cutters([&] {
      inParallel(kCutSignInsPerWave + kCutStreamsPerWave, [&](int i) {
        User user;
        if (i < kCutSignInsPerWave) {
          // Leaves mid-sign-in: with the token typed, or while it is being validated.
          if (!user.open(port, "") || !user.waitFor("Personal Access Token:", 60s)) return;
          user.type(newToken("typed") + (i % 2 == 0 ? "\r" : ""));
          std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
        } else {
          // Leaves while the answer streams in.
          if (!user.open(port, newToken("stream")) || !user.waitFor("Fernhollow Assistant", 60s))
            return;
          std::this_thread::sleep_for(500ms);
          const std::size_t before = user.screen().size();
          user.type(std::string(kQuestion) + "\r");
          user.waitFor("Found", 30s, before);
        }
        user.drop();
      });
    });
    wellBehaved.join();
    garbageSender.join();
    cutters.join();

    // The wave ends: half the idle users leave properly, the others vanish; the stalls go too.
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (!idle[i]) continue;
      if (i % 2 == 0) {
        idle[i]->leave();
      } else {
        idle[i]->drop();
      }
    }
    idle.clear();
    for (int fd : stalls) ::close(fd);

    // Every connection of the wave is gone from the service: back to its idle threads.
    long threads = -1;
    const auto settleEnd = Clock::now() + 30s;
    while (Clock::now() < settleEnd) {
      threads = procStatus(service.pid(), "Threads");
      // The two held connections have a thread each until their deadlines drop them, the
      // worker that carries every session's server requests stays once started, and so does
      // the process's pool of background commands and its UI loops, whose sizes the cores fix.
      if (threads >= 0 && threads <= idleThreads + 3 + kPoolThreads) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(threads, idleThreads + 3 + kPoolThreads) << "threads left after the wave:\n"
                                                       << threadStacks(service.pid());

    // After the wave, a user still gets their chat.
    wellBehavedUserChats(port, newToken("good"));
    std::this_thread::sleep_for(500ms);
    rssAfterWave.push_back(procStatus(service.pid(), "VmRSS"));
    std::printf("wave %d: %.1f s, RSS %ld KiB, %ld threads (idle %ld)\n", wave,
                std::chrono::duration<double>(Clock::now() - waveStart).count(),
                rssAfterWave.back(), threads, idleThreads);
  }

  // Memory stops growing: what the third wave leaves behind is about what the first one did.
  // The sanitizers' heaps hand freed memory back to the system only lazily (under the address
  // checker and the thread checker the resident size keeps rising for a while after the service
  // has freed everything, by a quarter over three waves under the latter), so there the leak
  // report at exit and the threads above stand for this; the release build checks the bound.
  ASSERT_EQ(rssAfterWave.size(), static_cast<std::size_t>(kWaves));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(rssAfterWave.back(),
            rssAfterWave.front() + std::max(16L * 1024, rssAfterWave.front() / 4))
      << "RSS after each wave (KiB): " << rssAfterWave[0] << ", " << rssAfterWave[1] << ", "
      << rssAfterWave[2];
#endif

  // The held connections were dropped by the service's handshake and sign-in deadlines.
  const auto heldFor = [&] { return Clock::now() - heldSince; };
  EXPECT_TRUE(peerClosed(silent, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max<Clock::duration>(40s - heldFor(), 1s))));
  EXPECT_TRUE(
      peerClosed(ssh_get_fd(unauthenticated), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::max<Clock::duration>(50s - heldFor(), 1s))));
  ::close(silent);
  ssh_free(unauthenticated);

  // A clean stop, nothing leaked, no sanitizer report, no token in the log.
  EXPECT_EQ(service.stop(), 0);
  const std::string log = service.log();
  EXPECT_TRUE(contains(log, "Shutting down SSH server")) << log.substr(0, 4000);
  for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error:"}) {
    EXPECT_FALSE(contains(log, report)) << log.substr(log.find(report), 6000);
  }
  EXPECT_TRUE(contains(log, " connect 127.0.0.1:"));
  ASSERT_FALSE(tokens_.empty());
  for (const auto& token : tokens_) EXPECT_FALSE(contains(log, token)) << token;
  EXPECT_FALSE(contains(log, kOperatorToken));
}

}  // namespace
}  // namespace telvor::testing
