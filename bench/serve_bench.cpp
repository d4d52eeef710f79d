// The SSH service under load: one `telvor-cli serve` process, 1,000 signed-in chat sessions
// (SERVE_BENCH_SESSIONS) from loopback clients arriving 20 ms apart (80 ms over HTTPS), against the
// demo stand-in server, once over plain HTTP and once over HTTPS with the system's whole CA bundle
// trusted (plus the stand-in's own certificate), as a service in front of a real server would run.
//
// Reported: resident memory per session (the serve process's growth over its idle size, divided
// by the sessions), connection-to-first-frame at the server (from its debug log: accept to the
// first bytes handed to the channel, and its parts: key exchange, the client's requests, the
// handler), the time until each chat shows its agent, and how fast all the chats echo a key typed
// into each of them at once; and the service's threads and open descriptors, idle and with every
// session signed in, to show what each session costs. With SERVE_BENCH_STREAMING=1 (over HTTP),
// every chat then asks a question whose answer streams on, and keys typed into one more session are
// timed until they reach its screen.
//
// The built programs are found next to this one (build/<dir>/telvor-cli and
// build/<dir>/tools/fake-server/fake-server), or in TELVOR_CLI and FAKE_SERVER. The HTTPS stand-in
// runs inside this process. SERVE_BENCH_LOG=<path> keeps the server's log (<path>.http and
// <path>.https). scripts/bench-serve builds and runs it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int sessionCount() {
  const char* n = std::getenv("SERVE_BENCH_SESSIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}
const int kSessions = sessionCount();
// SERVE_BENCH_STREAMING=1: with every session's answer streaming, how soon a key typed in one
// more session reaches its screen (over HTTP only).
const bool kStreaming = [] {
  const char* v = std::getenv("SERVE_BENCH_STREAMING");
  return v != nullptr && std::string(v) == "1";
}();
std::atomic<bool> stopReading{false};

// The stand-in's script for the streaming run: an answer that never ends.
std::string streamingRoutes() {
  const auto packet = [](const std::string& obj) {
    return R"({"placement":{"turn_index":0,"tab_index":0},"obj":)" + obj + "}\n";
  };
  const std::string ids = R"({"user_message_id":1,"reserved_assistant_message_id":2})"
                          "\n";
  const std::string start = packet(R"({"type":"message_start","content":""})");
  const std::string delta = packet(R"({"type":"message_delta","content":"tik "})");
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  };
  return R"([{"method":"POST","path":"/api/chat/send-chat-message","end":"endless","chunks":[)"
         R"({"data":)" +
         quoted(ids + start) + R"(},{"data":)" + quoted(delta) + R"(,"delay_ms":200}]}])";
}

std::string sibling(const char* env, const std::string& relative) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return v;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

struct Proc {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Proc spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("TELVOR_") || entry.starts_with("HOME=") ||
        entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("SSL_CERT_") ||
        entry.starts_with("CURL_CA_BUNDLE="))
      continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  Proc p;
  if (::posix_spawn(&p.pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0].c_str());
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  p.out = outPipe[0];
  p.err = errPipe[0];
  return p;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A numeric field of /proc/<pid>/status ("VmRSS", "Threads").
long procStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

long rssKiB(pid_t pid) {
  return procStatus(pid, "VmRSS");
}

// Open descriptors of a process.
long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// "<key>=12.5ms" in a log line, in milliseconds.
double logMillis(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  std::string text = line.substr(at + key.size() + 2);
  text = text.substr(0, text.find(' '));
  double scale = 1;
  if (text.ends_with("ms")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with("\u00b5s")) {
    text.resize(text.size() - 3);
    scale = 0.001;
  } else if (text.ends_with("s")) {
    text.resize(text.size() - 1);
    scale = 1000;
  }
  return std::stod(text) * scale;
}

// One remote user holding a chat session open.
struct Client {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  std::string screen;
  Clock::time_point connected;
  double readyMs = -1;  // connection to the chat showing its agent

  bool open(int port, int index) {
    session = ssh_new();
    const std::string user = "bench" + std::to_string(index);
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    connected = Clock::now();
    if (ssh_connect(session) != SSH_OK) return false;
    if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS) return false;
    channel = ssh_channel_new(session);
    if (ssh_channel_open_session(channel) != SSH_OK) return false;
    const std::string token = "bench-token-" + std::to_string(index);
    ssh_channel_request_env(channel, "TELVOR_PAT", token.c_str());
    if (ssh_channel_request_pty_size(channel, "xterm-256color", 100, 30) != SSH_OK) return false;
    return ssh_channel_request_shell(channel) == SSH_OK;
  }

  // Reads until `text` shows up; false after the limit.
  bool waitFor(const std::string& text, std::size_t from, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < end) {
      if (screen.find(text, from) != std::string::npos) return true;
      const int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 50);
      if (n < 0 || ssh_channel_is_eof(channel)) return false;
      screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen.find(text, from) != std::string::npos;
  }

  void close() {
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    if (session != nullptr) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

void BM_ServeSessions(benchmark::State& state) {
  const bool https = state.range(0) != 0;
  const std::string cli = sibling("TELVOR_CLI", "telvor-cli");
  const std::string fakeServer = sibling("FAKE_SERVER", "tools/fake-server/fake-server");
  const fs::path home = fs::temp_directory_path() /
                        ("telvor-serve-bench-" + std::to_string(::getpid()) + (https ? "s" : ""));
  fs::create_directories(home / "telvor-cli");

  std::vector<std::string> serveEnv = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string()};
  Proc fake;
  std::unique_ptr<telvor::fake::FakeServer> tlsServer;
  std::string url;
  if (https) {
    ::setenv("FAKE_SERVER_PACE_MS", "5", 1);
    const auto cert = telvor::fake::writeSelfSignedCertificate(home.string());
    tlsServer = std::make_unique<telvor::fake::FakeServer>(true);
    if (!cert || !tlsServer->useTls(*cert) || tlsServer->start(0) < 0) {
      state.SkipWithError("cannot start the HTTPS stand-in server");
      return;
    }
    url = tlsServer->url();
    // Every certificate a real service trusts, and the stand-in's own.
    const fs::path bundle = home / "ca-bundle.pem";
    {
      std::ofstream out(bundle);
      out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << "\n"
          << std::ifstream(cert->certPath).rdbuf();
    }
    serveEnv.push_back("SSL_CERT_FILE=" + bundle.string());
  } else {
    // The stand-in server must not be what is measured: a thread for every session's kept-alive
    // connection (the service shares its connections among sessions, but at the start every
    // chat loads its agents at once).
    std::vector<std::string> args = {fakeServer, "--demo", "--port", "0"};
    if (kStreaming) {
      // Every answer streams until its chat goes away: a delta every 200 ms.
      const fs::path routes = home / "routes.json";
      std::ofstream(routes) << streamingRoutes();
      args.insert(args.end(), {"--script", routes.string()});
    }
    fake = spawn(
        args, {"FAKE_SERVER_PACE_MS=5", "FAKE_SERVER_THREADS=" + std::to_string(kSessions + 64)});
    url = "http://127.0.0.1:" + readLine(fake.out);
  }
  std::ofstream(home / "telvor-cli" / "config.json") << "{\"server_url\": \"" << url << "\"}";

  const int port = 20000 + ::getpid() % 20000 + (https ? 1 : 0);
  Proc serve =
      spawn({cli, "serve", "--debug", "--host", "127.0.0.1", "--port", std::to_string(port),
             "--rate-limit-burst", "100000", "--rate-limit-per-minute", "1000000", "--max-sessions",
             std::to_string(kSessions + 10)},
            serveEnv);
  std::mutex logMutex;
  std::vector<std::string> log;
  std::thread logReader([&] {
    while (true) {
      std::string line = readLine(serve.err);
      if (line.empty()) {
        pollfd p{serve.err, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return;
        continue;
      }
      std::lock_guard lock(logMutex);
      log.push_back(std::move(line));
    }
  });
  auto logged = [&](const std::string& text) {
    std::lock_guard lock(logMutex);
    return std::any_of(log.begin(), log.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  for (int i = 0; i < 500 && !logged("Starting Telvor SSH server"); ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const long idleRss = rssKiB(serve.pid);
  const long idleThreads = procStatus(serve.pid, "Threads");
  const long idleFds = openFds(serve.pid);

  for (auto _ : state) {
    std::vector<Client> clients(kSessions);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        Client& c = clients[static_cast<std::size_t>(i)];
        if (c.open(port, i) && c.waitFor("Fernhollow Assistant", 0, 60s)) {
          c.readyMs = std::chrono::duration<double, std::milli>(Clock::now() - c.connected).count();
          ++ready;
        }
      });
      // Arrivals ramp up. Over HTTPS more slowly: the stand-in server holds one of its 64 threads
      // per kept-alive connection and accepts through a short backlog, and it must not be the
      // part that is measured.
      std::this_thread::sleep_for(https ? 80ms : 20ms);
    }
    for (auto& t : threads) t.join();
    threads.clear();
    // A chat that never came up says why on its screen.
    for (const auto& c : clients) {
      if (c.readyMs >= 0) continue;
      std::fprintf(stderr, "a session did not come up; its screen:\n%s\n",
                   c.screen.substr(0, 3000).c_str());
      break;
    }
    std::this_thread::sleep_for(500ms);
    const long loadedRss = rssKiB(serve.pid);
    const long loadedThreads = procStatus(serve.pid, "Threads");
    const long loadedFds = openFds(serve.pid);

    // Every chat at once: a key typed into each must come back on its screen.
    std::vector<double> echo(kSessions, -1);
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        Client& c = clients[static_cast<std::size_t>(i)];
        if (c.readyMs < 0) return;
        const std::size_t from = c.screen.size();
        const auto sent = Clock::now();
        ssh_channel_write(c.channel, "zq", 2);
        if (c.waitFor("zq", from, 20s)) {
          echo[static_cast<std::size_t>(i)] =
              std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        }
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();

    std::vector<double> firstFrame, handshake, setup, handler, readyTimes, echoes;
    {
      std::lock_guard lock(logMutex);
      for (const auto& l : log) {
        if (l.find("first output") == std::string::npos) continue;
        firstFrame.push_back(logMillis(l, "after"));
        handshake.push_back(logMillis(l, "handshake"));
        setup.push_back(logMillis(l, "setup"));
        handler.push_back(logMillis(l, "handler"));
      }
    }
    for (const auto& c : clients) {
      if (c.readyMs >= 0) readyTimes.push_back(c.readyMs);
    }
    for (double e : echo) {
      if (e >= 0) echoes.push_back(e);
    }
    state.counters["sessions_ready"] = ready.load();
    state.counters["rss_idle_MiB"] = static_cast<double>(idleRss) / 1024.0;
    state.counters["rss_per_session_MiB"] =
        static_cast<double>(loadedRss - idleRss) / 1024.0 / std::max(1, ready.load());
    state.counters["first_frame_median_ms"] = percentile(firstFrame, 0.5);
    state.counters["first_frame_p95_ms"] = percentile(firstFrame, 0.95);
    state.counters["first_frame_max_ms"] = percentile(firstFrame, 1.0);
    state.counters["kex_median_ms"] = percentile(handshake, 0.5);
    state.counters["kex_p95_ms"] = percentile(handshake, 0.95);
    state.counters["setup_median_ms"] = percentile(setup, 0.5);
    state.counters["setup_p95_ms"] = percentile(setup, 0.95);
    state.counters["handler_median_ms"] = percentile(handler, 0.5);
    state.counters["handler_p95_ms"] = percentile(handler, 0.95);
    state.counters["rss_loaded_MiB"] = static_cast<double>(loadedRss) / 1024.0;
    // The service's threads, idle and with every session signed in.
    state.counters["threads_idle"] = static_cast<double>(idleThreads);
    state.counters["threads_loaded"] = static_cast<double>(loadedThreads);
    state.counters["fds_per_session"] =
        static_cast<double>(loadedFds - idleFds) / std::max(1, ready.load());
    state.counters["chat_ready_median_ms"] = percentile(readyTimes, 0.5);
    state.counters["echo_responsive"] = static_cast<double>(echoes.size());
    state.counters["echo_median_ms"] = percentile(echoes, 0.5);
    state.counters["echo_max_ms"] = percentile(echoes, 1.0);

    if (kStreaming && !https) {
      // Every chat asks, and its answer streams on; then keys typed into one more session must
      // reach its screen.
      std::atomic<int> streaming{0};
      for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
          Client& c = clients[static_cast<std::size_t>(i)];
          if (c.readyMs < 0) return;
          const std::size_t from = c.screen.size();
          ssh_channel_write(c.channel, "go\r", 3);
          if (c.waitFor("tik", from, 60s)) ++streaming;
          // Keep reading, so that the chat's output never waits on this client.
          while (!stopReading.load()) c.waitFor("\x01never", c.screen.size(), 200ms);
        });
      }
      for (int i = 0; i < 600 && streaming.load() < ready.load(); ++i)
        std::this_thread::sleep_for(100ms);
      state.counters["sessions_streaming"] = streaming.load();
      Client probe;
      std::vector<double> keys;
      if (probe.open(port, kSessions) && probe.waitFor("Fernhollow Assistant", 0, 60s)) {
        std::this_thread::sleep_for(300ms);
        std::string typed;
        for (int k = 0; k < 60; ++k) {
          const char key = static_cast<char>('a' + k % 26);
          typed += key;
          const std::size_t from = probe.screen.size();
          const auto sent = Clock::now();
          ssh_channel_write(probe.channel, &key, 1);
          if (!probe.waitFor(typed, from, 10s)) break;
          keys.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          std::this_thread::sleep_for(20ms);
        }
      }
      probe.close();
      stopReading = true;
      for (auto& t : threads) t.join();
      threads.clear();
      state.counters["key_while_streaming_samples"] = static_cast<double>(keys.size());
      state.counters["key_while_streaming_median_ms"] = percentile(keys, 0.5);
      state.counters["key_while_streaming_p95_ms"] = percentile(keys, 0.95);
      state.counters["threads_streaming"] = static_cast<double>(procStatus(serve.pid, "Threads"));
    }

    for (auto& c : clients) c.close();
  }

  ::kill(serve.pid, SIGINT);
  ::waitpid(serve.pid, nullptr, 0);
  logReader.join();
  // The server's whole log, for a closer look.
  if (const char* keep = std::getenv("SERVE_BENCH_LOG"); keep != nullptr && *keep != '\0') {
    std::ofstream out(std::string(keep) + (https ? ".https" : ".http"));
    for (const auto& line : log) out << line << "\n";
  }
  if (fake.pid > 0) {
    ::kill(fake.pid, SIGTERM);
    ::waitpid(fake.pid, nullptr, 0);
  }
  if (tlsServer) tlsServer->stop();
  fs::remove_all(home);
}
BENCHMARK(BM_ServeSessions)
    ->ArgName("https")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
