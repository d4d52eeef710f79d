// End-to-end: `telvor-cli chat` in a real terminal (tmux) against the demo stand-in server: the
// first-run wizard, a streamed answer, cancelling, switching agents, resuming a session,
// attaching a file, help and experiments, and quitting with the terminal restored.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;

class ChatTmux {
 public:
  // `setup` runs in the pane's shell before the chat starts; `env` holds further NAME=value
  // words for the chat's environment.
  ChatTmux(const std::string& home, int width, int height, const std::string& setup = "",
           const std::string& env = "") {
    static int counter = 0;
    socket_ = "telvor-chat-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string script = setup +
                               "env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + home +
                               " XDG_CONFIG_HOME=" + home + " " + env + " " + TELVOR_CLI_BINARY +
                               " chat; echo exit=$?; stty -a | tr ' ' '\\n' | "
                               "grep -E '^-?(icanon|echo)$' | tr '\\n' ' '; echo; sleep 60";
    tmux("new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
         " -s chat " + shellQuote("sh -c " + shellQuote(script)));
  }
  ~ChatTmux() { tmux("kill-server"); }

  std::string tmux(const std::string& args) {
    return shellOutput("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string screen() { return tmux("capture-pane -p -t chat"); }
  void keys(const std::string& k) { tmux("send-keys -t chat " + k); }
  void type(const std::string& text) {
    tmux("send-keys -t chat -l " + shellQuote(text));
    keys("Enter");
  }
  // Whether the text shows up within the limit; no verdict of its own.
  bool appears(const std::string& text, std::chrono::milliseconds limit) {
    return within(limit, [&] { return screen().find(text) != std::string::npos; });
  }
  // Whether the text has left the screen within the limit; no verdict of its own.
  bool leaves(const std::string& text, std::chrono::milliseconds limit) {
    return within(limit, [&] { return screen().find(text) == std::string::npos; });
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    if (appears(text, limit)) return true;
    ADD_FAILURE() << "not on screen: " << text << "\n" << screen();
    return false;
  }

 private:
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

  std::string socket_;
};

class ChatE2E : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ChatE2E, FullSession) {
  if (shellOutput("command -v tmux").find("tmux") == std::string::npos)
    FAIL() << "tmux is required (scripts/deps installs it)";
  Child server(TELVOR_FAKE_SERVER_BINARY, {"--demo", "--port", "0"},
               {{"FAKE_SERVER_PACE_MS", "15"}});
  const auto port = server.readLine();
  ASSERT_TRUE(port);
  const std::string url = "http://127.0.0.1:" + *port;
  TempDir home;
  const auto [width, height] = GetParam();
  ChatTmux t(home.path(), width, height);

  // First run: the wizard with a masked token; the saved file is private.
  ASSERT_TRUE(t.waitFor("(1/2) Server URL"));
  t.type(url + "/");
  ASSERT_TRUE(t.waitFor("(2/2) Personal access token"));
  t.type("pat-secret");
  ASSERT_TRUE(t.waitFor("Configuration saved."));
  EXPECT_EQ(t.screen().find("pat-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/telvor-cli/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(t.waitFor("Fernhollow Assistant"));  // agents reloaded with the new client

  // A streamed answer with its info lines and rendered markdown.
  t.type("How do I rotate a personal access token?");
  ASSERT_TRUE(t.waitFor("Found 2 documents"));
  ASSERT_TRUE(t.waitFor("Ask a follow-up question"));
  EXPECT_TRUE(t.waitFor("  • Security Policy"));
  EXPECT_EQ(t.screen().find("**"), std::string::npos);
  // Esc cancels a reply and the server receives the stop request. The cancel hint is looked for
  // in the status bar: the wizard's notice above says "Esc to cancel" too.
  const auto statusBarSays = [&](const std::string& text) {
    const std::string screen = t.screen();
    const auto end = screen.find_last_not_of(" \n");
    const auto lastLine = end == std::string::npos ? std::string::npos : screen.rfind('\n', end);
    return screen.find(text, lastLine == std::string::npos ? 0 : lastLine) != std::string::npos;
  };
  // The first reply has ended (its cancel hint has left the status bar), so the next question is
  // sent, not dropped as one typed while a reply still streams.
  const auto ended = std::chrono::steady_clock::now() + 10s;
  while (statusBarSays("Esc to cancel") && std::chrono::steady_clock::now() < ended)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(statusBarSays("Esc to cancel")) << t.screen();
  t.type("What is the vacation policy?");
  ASSERT_TRUE(t.waitFor("❯ What is the vacation policy?"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!statusBarSays("Esc to cancel") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(statusBarSays("Esc to cancel")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(t.waitFor("Generation stopped."));
  const auto stopSeen = [&] {
    return shellOutput("curl -s " + url + "/__control/requests")
               .find("/api/chat/stop-chat-session/") != std::string::npos;
  };
  for (int i = 0; i < 100 && !stopSeen(); ++i) std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(stopSeen());

  // The agent picker switches and saves.
  t.type("/agent");
  ASSERT_TRUE(t.waitFor("Select Agent"));
  t.keys("Down");
  t.keys("Enter");
  ASSERT_TRUE(t.waitFor("Switched to agent: People & Policies"));
  std::ifstream cfg(home.path() + "/telvor-cli/config.json");
  const std::string text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"default_persona_id\": 3"), std::string::npos) << text;

  // The session picker and /resume replay a session.
  t.type("/sessions");
  ASSERT_TRUE(t.waitFor("Resume Session"));
  t.keys("Escape");
  // A key typed within the Esc time-out would read as Alt+key: pause as a person would.
  std::this_thread::sleep_for(200ms);
  const auto sessions = nlohmann::json::parse(shellOutput(
      "curl -s -H 'Authorization: Bearer pat-secret' " + url + "/api/chat/get-user-chat-sessions"));
  std::string prefix;
  for (const auto& s : sessions["sessions"]) {
    if (s["name"] == "Telemetry ingest outage") prefix = s["id"].get<std::string>().substr(0, 6);
  }
  ASSERT_FALSE(prefix.empty());
  t.type("/resume " + prefix);
  ASSERT_TRUE(t.waitFor("Resumed session: Telemetry ingest outage"));

  // An attachment goes with the next message.
  const std::string file = home.file("notes.txt");
  std::ofstream(file) << "calibration notes\n";
  t.type("/attach " + file);
  ASSERT_TRUE(t.waitFor("Attached: [" + file + "]"));
  t.type("Summarise the attached file");
  // Sending takes the attachment line away; the status bar is back once the reply is done.
  EXPECT_TRUE(t.leaves("Attached: [", 10s)) << t.screen();
  ASSERT_TRUE(t.waitFor("Ctrl+D to quit"));
  const std::string requests = shellOutput("curl -s " + url + "/__control/requests");
  EXPECT_NE(requests.find("file_descriptors"), std::string::npos);

  t.type("/help");
  ASSERT_TRUE(t.waitFor("Keyboard Shortcuts"));
  t.type("/experiments");
  ASSERT_TRUE(t.waitFor("stream"));

  // Ctrl+D twice quits and the terminal is back in cooked mode. A Ctrl+D that arrives while the
  // last reply is still streaming (slow under sanitizers) cancels the reply instead.
  t.keys("C-d");
  if (!t.appears("Press Ctrl+D again to quit.", 3s)) t.keys("C-d");
  ASSERT_TRUE(t.waitFor("Press Ctrl+D again to quit."));
  t.keys("C-d");
  ASSERT_TRUE(t.waitFor("exit=0"));
  EXPECT_TRUE(t.waitFor("icanon echo"));
}

// The file as the program writes it.
std::string configText(const std::string& url, const std::string& token, int agent) {
  return "{\n  \"server_url\": \"" + url + "\",\n  \"api_key\": \"" + token +
         "\",\n  \"default_persona_id\": " + std::to_string(agent) + ",\n  \"features\": {}\n}";
}

// Server, token, agent and switches that exist only in the environment stay out of the file:
// choosing an agent changes the file's agent alone, and the wizard writes what was typed into it.
TEST(ChatE2EConfig, TheEnvironmentNeverReachesTheFile) {
  if (shellOutput("command -v tmux").find("tmux") == std::string::npos)
    FAIL() << "tmux is required (scripts/deps installs it)";
  Child server(TELVOR_FAKE_SERVER_BINARY, {"--demo", "--port", "0"});
  const auto port = server.readLine();
  ASSERT_TRUE(port);
  const std::string url = "http://127.0.0.1:" + *port;
  struct Case {
    std::string fileToken;
    mode_t modeAfterAgent;  // a file with a token is owner-only after any write
  } cases[] = {{"", 0644}, {"file-secret", 0600}};
  for (const auto& c : cases) {
    TempDir home;
    const std::string path = home.path() + "/telvor-cli/config.json";
    ASSERT_EQ(::mkdir((home.path() + "/telvor-cli").c_str(), 0755), 0);
    writeFileOrDie(path, R"({"server_url":"https://file.example","api_key":")" + c.fileToken +
                             R"(","default_persona_id":1})");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto mode = [&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    };
    ChatTmux t(home.path(), 100, 30, "",
               "TELVOR_SERVER_URL=" + url +
                   " TELVOR_PAT=env-secret TELVOR_PERSONA_ID=3 TELVOR_STREAM_MARKDOWN=false");
    ASSERT_TRUE(t.waitFor("People & Policies"));  // the environment's agent, from its server
    std::this_thread::sleep_for(1s);              // past the start's input delay
    t.type("/agent 0");
    ASSERT_TRUE(t.waitFor("Switched to agent: Fernhollow Assistant"));
    EXPECT_EQ(readFileOrEmpty(path), configText("https://file.example", c.fileToken, 0));
    EXPECT_EQ(mode(), c.modeAfterAgent) << c.fileToken;

    t.type("/configure");
    ASSERT_TRUE(t.waitFor("(1/2) Server URL"));
    t.type(url);
    ASSERT_TRUE(t.waitFor("(2/2) Personal access token"));
    t.type("typed-secret");
    ASSERT_TRUE(t.waitFor("Configuration saved."));
    EXPECT_EQ(readFileOrEmpty(path), configText(url, "typed-secret", 0));
    EXPECT_EQ(mode(), 0600u);
  }
}

// A console that reports no size at all still gets a chat that takes keys.
TEST(ChatE2ENoSize, ATerminalOfNoSizeStillTakesKeys) {
  TempDir home;
  ChatTmux t(home.path(), 80, 24, "stty rows 0 cols 0; ");
  std::this_thread::sleep_for(1s);  // past the start's input delay
  t.keys("C-d");                    // the first run's setup: leaves at once
  EXPECT_TRUE(t.waitFor("exit=0"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChatE2E,
                         ::testing::Values(std::make_pair(80, 24), std::make_pair(160, 50)));

}  // namespace
}  // namespace telvor::testing
