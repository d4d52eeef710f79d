// NO_COLOR in a real terminal: the chat's first screen, read back from tmux with its escape
// sequences, carries colours in a true-colour terminal and none at all once NO_COLOR holds any
// non-empty value (an empty one leaves colour on).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;

// The chat's first screen with its SGR sequences, as tmux holds it; empty when it never came up.
std::string firstScreen(const std::optional<std::string>& noColor) {
  static int counter = 0;
  const std::string socket =
      "telvor-nocolor-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const auto tmux = [&](const std::string& args) {
    return shellOutput("tmux -L " + socket + " -f /dev/null " + args + " 2>&1");
  };
  TempDir home;
  std::string script =
      "env -i PATH=/usr/bin:/bin TERM=xterm-256color COLORTERM=truecolor HOME=" + home.path() +
      " XDG_CONFIG_HOME=" + home.path();
  if (noColor) script += " NO_COLOR=" + shellQuote(*noColor);
  script += std::string(" ") + TELVOR_CLI_BINARY + " chat; sleep 60";
  tmux("new-session -d -x 100 -y 30 -s chat " + shellQuote("sh -c " + shellQuote(script)));
  // Tell tmux the outer terminal takes true colour, so it keeps the colours as sent.
  tmux("set-option -g terminal-overrides ',*:Tc'");

  std::string screen;
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    if (tmux("capture-pane -p -t chat").find("(1/2) Server URL") != std::string::npos) {
      // One more frame interval, so the whole first frame has been drawn.
      std::this_thread::sleep_for(200ms);
      screen = tmux("capture-pane -p -e -t chat");
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  tmux("kill-server");
  return screen;
}

bool hasColour(const std::string& screen) {
  for (const char* sgr : {"[38;", "[48;", ";38;", ";48;"}) {
    if (screen.find(sgr) != std::string::npos) return true;
  }
  // The 16 basic and bright colours; 39 and 49 only restore the terminal's own.
  for (int basic : {30, 31, 32, 33, 34, 35, 36, 37, 40,  41,  42,  43,  44,  45,  46,  47,
                    90, 91, 92, 93, 94, 95, 96, 97, 100, 101, 102, 103, 104, 105, 106, 107}) {
    for (const char* sep : {"[", ";"}) {
      for (const char* after : {"m", ";"}) {
        if (screen.find(sep + std::to_string(basic) + after) != std::string::npos) return true;
      }
    }
  }
  return false;
}

TEST(NoColor, AnyNonEmptyValueSwitchesColourOffInTheChat) {
  ASSERT_NE(shellOutput("command -v tmux"), "") << "tmux is required (scripts/deps installs it)";
  struct Case {
    std::optional<std::string> value;
    bool coloured;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {"false", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "NO_COLOR='" + *c.value + "'" : "NO_COLOR unset");
    const std::string screen = firstScreen(c.value);
    ASSERT_NE(screen, "") << "the chat's first screen never appeared";
    EXPECT_EQ(hasColour(screen), c.coloured) << screen;
  }
}

}  // namespace
}  // namespace telvor::testing
