// End-to-end: the demo model of tests/term/demo runs through term::Program on a real terminal
// (tmux): keys, mouse, paste and resizes arrive decoded, the alternate screen is entered and
// left, and the terminal is back in cooked mode after a quit, an exception and a signal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using telvor::testing::shellOutput;
using telvor::testing::shellQuote;

using namespace std::chrono_literals;

bool haveTmux() { return shellOutput("command -v tmux").find("tmux") != std::string::npos; }

class TmuxSession {
 public:
  explicit TmuxSession(const std::string& demoArgs) {
    static int counter = 0;
    socket_ = "telvor-term-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    pidfile_ = "/tmp/" + socket_ + ".pid";
    // After the demo ends: its exit status and the terminal's icanon/echo flags.
    const std::string script = std::string(TERM_DEMO_BINARY) + " --pidfile " + pidfile_ + " " +
                               demoArgs +
                               "; echo exit=$?; stty -a | tr ' ' '\\n' | grep -E '^-?(icanon|echo)$'"
                               " | tr '\\n' ' '; echo; sleep 60";
    tmux("new-session -d -x 80 -y 24 -s demo " + shellQuote("sh -c " + shellQuote(script)));
  }
  ~TmuxSession() {
    tmux("kill-server");
    std::remove(pidfile_.c_str());
  }

  std::string tmux(const std::string& args) {
    return shellOutput("tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1");
  }
  std::string screen() { return tmux("capture-pane -p -t demo"); }
  bool alternateOn() { return tmux("display -p -t demo '#{alternate_on}'").find('1') != std::string::npos; }
  // A screen switch is a command run after the frame that asked for it: wait for it.
  bool alternateBecomes(bool on, std::chrono::milliseconds limit = 5s) {
    return within(limit, [&] { return alternateOn() == on; });
  }
  void keys(const std::string& k) { tmux("send-keys -t demo " + k); }
  void literal(const std::string& bytes) { tmux("send-keys -t demo -l " + shellQuote(bytes)); }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 5s) {
    return within(limit, [&] { return screen().find(text) != std::string::npos; });
  }
  int demoPid() {
    std::ifstream f(pidfile_);
    int pid = 0;
    f >> pid;
    return pid;
  }

 private:
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string socket_;
  std::string pidfile_;
};

#define REQUIRE_TMUX() \
  if (!haveTmux()) FAIL() << "tmux is required (scripts/deps installs it)"

TEST(TermTmux, KeysMouseResizeAndCleanExit) {
  REQUIRE_TMUX();
  TmuxSession s("--alt --mouse");
  ASSERT_TRUE(s.waitFor("size: 80x24")) << s.screen();
  EXPECT_TRUE(s.alternateOn());
  s.keys("hello Up");
  ASSERT_TRUE(s.waitFor("key: up")) << s.screen();
  EXPECT_TRUE(s.waitFor("value: [hello]"));
  s.literal("\x1b[<64;5;6M");
  EXPECT_TRUE(s.waitFor("mouse: wheel up@4,5")) << s.screen();
  s.literal("\x1b[<0;10;3M");
  EXPECT_TRUE(s.waitFor("mouse: left press@9,2")) << s.screen();
  s.literal("\x1b[200~pasted\ntext\x1b[201~");
  EXPECT_TRUE(s.waitFor("paste: 11 bytes")) << s.screen();
  EXPECT_TRUE(s.waitFor("value: [hellopasted text]")) << s.screen();
  s.literal("\x1b[99Z\x1b]11;rgb:0/0/0\x07");  // unknown sequences: dropped, never shown
  s.tmux("resize-window -t demo -x 100 -y 30");
  ASSERT_TRUE(s.waitFor("size: 100x30")) << s.screen();
  // The wide rule is clipped to the screen: it never wraps onto another line.
  const std::string screen = s.screen();
  EXPECT_NE(screen.find(std::string(100, '=')), std::string::npos);
  EXPECT_EQ(screen.find("rgb"), std::string::npos);
  s.tmux("resize-window -t demo -x 1 -y 1");
  std::this_thread::sleep_for(100ms);
  s.tmux("resize-window -t demo -x 80 -y 24");
  ASSERT_TRUE(s.waitFor("size: 80x24")) << s.screen();
  s.keys("C-c");
  ASSERT_TRUE(s.waitFor("exit=0")) << s.screen();
  EXPECT_FALSE(s.alternateOn());
  EXPECT_TRUE(s.waitFor("icanon echo")) << s.screen();
}

TEST(TermTmux, InlineFrameStaysAfterQuit) {
  REQUIRE_TMUX();
  TmuxSession s("");
  ASSERT_TRUE(s.waitFor("size: 80x24")) << s.screen();
  EXPECT_FALSE(s.alternateOn());
  s.keys("abc BSpace");
  ASSERT_TRUE(s.waitFor("value: [ab]")) << s.screen();
  s.keys("C-t");  // into the alternate screen and back
  ASSERT_TRUE(s.waitFor("key: ctrl+t"));
  EXPECT_TRUE(s.alternateBecomes(true));
  s.keys("C-t");
  EXPECT_TRUE(s.alternateBecomes(false));
  s.keys("C-c");
  ASSERT_TRUE(s.waitFor("exit=0")) << s.screen();
  // The shell prints the terminal modes after the exit status: wait for them, not just look.
  EXPECT_TRUE(s.waitFor("icanon echo")) << s.screen();
  EXPECT_NE(s.screen().find("value: [ab]"), std::string::npos);  // the last frame is kept
}

TEST(TermTmux, ExceptionInUpdateRestoresTheTerminal) {
  REQUIRE_TMUX();
  TmuxSession s("--alt --mouse");
  ASSERT_TRUE(s.waitFor("size: 80x24")) << s.screen();
  s.keys("C-x");
  ASSERT_TRUE(s.waitFor("exit=2")) << s.screen();
  EXPECT_FALSE(s.alternateOn());
  EXPECT_TRUE(s.waitFor("demo exception"));
  EXPECT_TRUE(s.waitFor("icanon echo")) << s.screen();
}

TEST(TermTmux, SignalRestoresTheTerminal) {
  REQUIRE_TMUX();
  TmuxSession s("--alt");
  ASSERT_TRUE(s.waitFor("size: 80x24")) << s.screen();
  const int pid = s.demoPid();
  ASSERT_GT(pid, 0);
  shellOutput("kill -TERM " + std::to_string(pid));
  ASSERT_TRUE(s.waitFor("exit=2")) << s.screen();
  EXPECT_FALSE(s.alternateOn());
  EXPECT_TRUE(s.waitFor("icanon echo")) << s.screen();
}

}  // namespace
