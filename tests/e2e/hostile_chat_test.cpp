// The chat in a real terminal (tmux) against a server whose answers never end: each operation
// shows its usual notice, the chat goes on taking commands, and its peak memory stays bounded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::Chunk;
using telvor::testing::Route;
using telvor::testing::shellOutput;
using telvor::testing::shellQuote;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the resident set of a sanitizer build says nothing
#else
constexpr bool kSanitized = false;
#endif
constexpr long kMaxRssKiB = 200L * 1000 * 1000 / 1024;

// The chat under GNU time in a tmux pane of its own; the pane stays once the chat has ended.
class ChatPane {
 public:
  ChatPane(const std::string& home, const std::string& tmp) {
    static int counter = 0;
    socket_ = "telvor-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // A release build is also held to 2 GiB of address space, so that a client that does not
    // bound its reads fails at that point instead of taking the machine's memory.
    const std::string limit = kSanitized ? "" : "ulimit -v 2097152; ";
    const std::string script =
        limit + "env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + home +
        " XDG_CONFIG_HOME=" + home + " TMPDIR=" + tmp + " /usr/bin/time -f maxrss=%M " +
        TELVOR_CLI_BINARY + " chat; echo exit=$?; sleep 120";
    tmux("new-session -d -x 120 -y 40 -s chat " + shellQuote("sh -c " + shellQuote(script)));
  }
  ~ChatPane() { tmux("kill-server"); }
  ChatPane(const ChatPane&) = delete;
  ChatPane& operator=(const ChatPane&) = delete;

  std::string screen() { return tmux("capture-pane -p -J -t chat"); }
  void keys(const std::string& k) { tmux("send-keys -t chat " + k); }
  void type(const std::string& text) {
    tmux("send-keys -t chat -l " + shellQuote(text));
    keys("Enter");
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string s = screen();
      if (s.find(text) != std::string::npos) return true;
      if (s.find("exit=") != std::string::npos) break;  // the chat is gone
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "not on screen: " << text << "\n" << screen();
    return false;
  }
  // Quits with Ctrl+D twice; the chat's peak resident set in KiB, or -1.
  long quit() {
    keys("C-d");
    std::this_thread::sleep_for(300ms);
    keys("C-d");
    if (!waitFor("exit=0", 20s)) return -1;
    const std::string s = screen();
    const auto at = s.find("maxrss=");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 7));
  }

 private:
  std::string tmux(const std::string& args) {
    return shellOutput("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string socket_;
};

std::string slice(const std::string& unit) {
  std::string out;
  while (out.size() < 64 * 1024) out += unit;
  return out;
}

Route endless(std::string method, std::string path, int status, const std::string& head,
              const std::string& unit) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.headers = {{"Content-Type", status == 200 ? "application/json" : "text/plain"}};
  r.chunks = {Chunk{head, 0}, Chunk{slice(unit), 0}};
  r.end = Route::End::Endless;
  return r;
}

const std::string kTooLarge = "response too large (over 64 MiB)";
const std::string kSessionID = "0f3c2a9e-5b1d-4c7a-9e2f-8a6b4d1c3e5f";

struct ChatCase {
  const char* name;
  std::function<std::vector<Route>(const std::string& file)> routes;
  // What the user types (a "{file}" stands for a small file's path), and what then shows.
  std::string typed;
  std::string shown;
  std::string awaitedPath = {};  // a request made in the background, waited for before quitting
};
void PrintTo(const ChatCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileChat : public telvor::testing::CliTest,
                    public ::testing::WithParamInterface<ChatCase> {};

TEST_P(HostileChat, ShowsNoticesWithBoundedMemory) {
  if (shellOutput("command -v tmux").find("tmux") == std::string::npos)
    FAIL() << "tmux is required (scripts/deps installs it)";
  const auto& c = GetParam();
  const std::string file = home_.file("notes.txt");
  telvor::testing::writeFileOrDie(file, "notes\n");
  // Every endpoint not under test answers at once, as a healthy server would.
  auto routes = c.routes(file);
  routes.push_back(telvor::testing::jsonRoute(
      "GET", "/api/persona", 200,
      R"([{"id":1,"name":"Helper","description":"","is_listed":true}])"));
  routes.push_back(telvor::testing::jsonRoute("POST", "/api/chat/send-chat-message", 200,
                                              telvor::testing::sessionLine("s-1") +
                                                  telvor::testing::deltaLine("fine") +
                                                  telvor::testing::stopLine()));
  routes.push_back(telvor::testing::jsonRoute("POST", "/*", 200, "{}"));
  server.setRoutes(routes);
  std::filesystem::create_directories(home_.path() + "/telvor-cli");
  telvor::testing::writeFileOrDie(home_.path() + "/telvor-cli/config.json",
                                  R"({"server_url":")" + server.url() + R"(","api_key":"pat"})");
  telvor::testing::writeFileOrDie(home_.path() + "/telvor-cli/.star-prompted", "");

  ChatPane chat(home_.path(), tmp_.path());
  ASSERT_TRUE(chat.waitFor("Ctrl+D to quit", 20s));
  if (!c.typed.empty()) {
    std::string typed = c.typed;
    if (const auto at = typed.find("{file}"); at != std::string::npos) typed.replace(at, 6, file);
    // Past the start's input delay, as a person would be.
    std::this_thread::sleep_for(500ms);
    chat.type(typed);
  }
  EXPECT_TRUE(chat.waitFor(c.shown, kSanitized ? 60s : 20s));
  if (!c.awaitedPath.empty()) {
    const auto requested = [&] {
      for (const auto& r : server.requests()) {
        if (r.path == c.awaitedPath) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !requested(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(requested());
    std::this_thread::sleep_for(kSanitized ? 3s : 1s);  // for the answer to be read as far as it is
  }
  // Still taking commands.
  chat.type("/help");
  EXPECT_TRUE(chat.waitFor("Keyboard Shortcuts", 10s));
  const long rss = chat.quit();
  std::printf("%s: peak RSS %.1f MiB\n", c.name, static_cast<double>(rss) / 1024);
  ASSERT_GT(rss, 0);
  if (!kSanitized) {
    EXPECT_LT(rss, kMaxRssKiB);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileChat,
    ::testing::Values(
        ChatCase{"agents_at_start",
                 [](const std::string&) {
                   return std::vector{endless("GET", "/api/persona", 200, "[",
                                              R"({"id":1,"name":"A","is_listed":true},)")};
                 },
                 "", "Could not load agents. Using default."},
        ChatCase{"agents",
                 [](const std::string&) {
                   Route once = telvor::testing::jsonRoute(
                       "GET", "/api/persona", 200, R"([{"id":1,"name":"A","is_listed":true}])");
                   once.times = 1;
                   return std::vector{once, endless("GET", "/api/persona", 200, "[",
                                                    R"({"id":1,"name":"A","is_listed":true},)")};
                 },
                 "/agent", "Could not load agents: " + kTooLarge},
        ChatCase{"sessions",
                 [](const std::string&) {
                   return std::vector{endless("GET", "/api/chat/get-user-chat-sessions", 200,
                                              R"({"sessions":[)",
                                              R"({"id":"x","name":"n","time_created":"t"},)")};
                 },
                 "/sessions", "Could not load sessions: " + kTooLarge},
        ChatCase{"resume",
                 [](const std::string&) {
                   return std::vector{endless("GET", "/api/chat/get-chat-session/*", 200,
                                              R"({"chat_session_id":")", "x")};
                 },
                 "/resume " + kSessionID,
                 "Could not load session: session not found: " + kSessionID},
        ChatCase{"upload",
                 [](const std::string&) {
                   return std::vector{endless("POST", "/api/user/projects/file/upload", 200,
                                              R"({"user_files":[)", R"({"file_id":"f"},)")};
                 },
                 "/attach {file}", "Upload failed: " + kTooLarge},
        ChatCase{"answer_error",
                 [](const std::string&) {
                   return std::vector{endless("POST", "/api/chat/send-chat-message", 500, "", "e")};
                 },
                 // The notice wraps: its first MiB of detail fills the view to the bottom row.
                 "hello?", "  " + std::string(100, 'e')},
        // The name of a new session is asked for in the background; nobody reads its answer.
        ChatCase{"rename",
                 [](const std::string&) {
                   return std::vector{endless("PUT", "/api/chat/rename-chat-session", 200,
                                              R"({"new_name":")", "n")};
                 },
                 "hello?", "fine", "/api/chat/rename-chat-session"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace telvor
