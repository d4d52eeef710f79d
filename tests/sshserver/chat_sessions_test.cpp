// Fifty SSH sessions chatting at once in one server, each with its own chat on the service's one
// transport: every user gets the whole answer on their own screen. The concurrency suites run it
// under ThreadSanitizer too.

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "sshserver/server.h"
#include "support/cli_fixture.h"
#include "support/process.h"
#include "support/session_program.h"
#include "term/program.h"
#include "tui/sshauth.h"

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 50;

// One user: a libssh client with a terminal, reading what the chat draws.
struct User {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  std::string screen;

  bool open(int port, int index) {
    session = ssh_new();
    const std::string name = "user" + std::to_string(index);
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, name.c_str());
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    int no = 0;
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(session) != SSH_OK) return false;
    if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS) return false;
    channel = ssh_channel_new(session);
    if (ssh_channel_open_session(channel) != SSH_OK) return false;
    if (ssh_channel_request_pty_size(channel, "xterm-256color", 100, 30) != SSH_OK) return false;
    return ssh_channel_request_shell(channel) == SSH_OK;
  }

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

  void type(const std::string& text) {
    ssh_channel_write(channel, text.data(), static_cast<std::uint32_t>(text.size()));
  }

  ~User() {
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

TEST(ChatSessions, FiftyUsersChatAtOnceAndEachGetsTheWholeAnswer) {
  // The stand-in runs as a process of its own: only the service is under test here (and under
  // ThreadSanitizer, only its threads are watched).
  telvor::testing::TempDir dir;
  // The whole answer in one piece.
  std::string answer = R"({"user_message_id":1,"reserved_assistant_message_id":2})"
                       "\n" +
                       telvor::testing::packet(R"({"type":"message_start","content":""})");
  for (int i = 0; i < 20; ++i) answer += telvor::testing::deltaLine("tik ");
  answer += telvor::testing::deltaLine("done-answer") + telvor::testing::stopLine();
  const nlohmann::json routes = nlohmann::json::array(
      {{{"method", "POST"}, {"path", "/api/chat/send-chat-message"}, {"body", answer}}});
  telvor::testing::writeFileOrDie(dir.file("routes.json"), routes.dump());
  // Under ThreadSanitizer the stand-in's own HTTP library reports races among its request
  // threads when fifty requests come at once; they are not what is tested here.
  telvor::testing::Child knowledge(
      TELVOR_FAKE_SERVER_BINARY, std::vector<std::string>{"--script", dir.file("routes.json")},
      std::map<std::string, std::optional<std::string>>{{"TSAN_OPTIONS", "report_bugs=0"}});
  const auto portLine = knowledge.readLine(10s);
  ASSERT_TRUE(portLine);

  config::TelvorCliConfig cfg;
  cfg.ServerURL = "http://127.0.0.1:" + *portLine;
  const auto transport = api::Transport::create();
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.hostKeyPath = dir.file("host_ed25519");
  options.maxPendingPerIP = kSessions;
  // As the service runs its chats: started on a loop, no thread of the session's own waiting.
  options.handler = [cfg, transport](Session& s, Done done) {
    term::ProgramOptions po;
    po.altScreen = true;
    po.mouse = term::MouseMode::CellMotion;
    telvor::testing::startProgramOnSession(
        s, std::move(done),
        tui::newSSHChatModel(cfg, "pat",
                             [transport](const config::TelvorCliConfig& c) -> tui::ClientPtr {
                               return api::NewClient(c, transport);
                             }),
        po);
  };
  auto made = Server::New(std::move(options));
  ASSERT_TRUE(made) << made.error().message();
  auto server = std::move(*made);
  ASSERT_TRUE(server->listen());
  base::Status served;
  std::thread serving([&] { served = server->serve(); });
  const int port = server->port();

  std::atomic<int> answered{0};
  std::vector<std::string> failures(kSessions);
  std::vector<std::thread> users;
  for (int i = 0; i < kSessions; ++i) {
    users.emplace_back([&, i] {
      User u;
      auto& why = failures[static_cast<std::size_t>(i)];
      if (!u.open(port, i)) {
        why = "could not open the session";
        return;
      }
      // The chat takes keys once its splash has been up a moment.
      if (!u.waitFor("/help", 0, 60s)) {
        why = "no chat screen";
        return;
      }
      std::this_thread::sleep_for(300ms);
      const std::size_t from = u.screen.size();
      u.type("question " + std::to_string(i) + "\r");
      if (!u.waitFor("done-answer", from, 120s)) {
        why = "no answer; screen tail:\n" +
              u.screen.substr(u.screen.size() > 2000 ? u.screen.size() - 2000 : 0);
        return;
      }
      ++answered;
    });
  }
  for (auto& t : users) t.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(failures[static_cast<std::size_t>(i)].empty())
        << "user " << i << ": " << failures[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(answered.load(), kSessions);

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
  EXPECT_TRUE(server->shutdown(ctx));
  cancel();
  serving.join();
}

}  // namespace
}  // namespace telvor::sshserver
