// The chat's colours in a real terminal: its first screen, read back from tmux with its escape
// sequences. NO_COLOR with any non-empty value switches colour off (an empty one leaves it on);
// the palette is the dark one unless the environment asks for the light one (TELVOR_THEME, or a
// light background in COLORFGBG), and TELVOR_THEME wins over COLORFGBG.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;

// The chat's first screen with its SGR sequences, as tmux holds it; empty when it never came up.
std::string firstScreen(const std::map<std::string, std::string>& env) {
  static int counter = 0;
  const std::string socket =
      "telvor-colour-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const auto tmux = [&](const std::string& args) {
    return shellOutput("tmux -L " + socket + " -f /dev/null " + args + " 2>&1");
  };
  TempDir home;
  std::string script =
      "env -i PATH=/usr/bin:/bin TERM=xterm-256color COLORTERM=truecolor HOME=" + home.path() +
      " XDG_CONFIG_HOME=" + home.path();
  for (const auto& [name, value] : env) script += " " + name + "=" + shellQuote(value);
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
    const std::string screen =
        firstScreen(c.value ? std::map<std::string, std::string>{{"NO_COLOR", *c.value}}
                            : std::map<std::string, std::string>{});
    ASSERT_NE(screen, "") << "the chat's first screen never appeared";
    EXPECT_EQ(hasColour(screen), c.coloured) << screen;
  }
}

TEST(ChatTheme, TheEnvironmentChoosesThePalette) {
  ASSERT_NE(shellOutput("command -v tmux"), "") << "tmux is required (scripts/deps installs it)";
  // The wizard's step label and the splash banner, in each palette.
  const std::string darkInfo = "38;2;176;176;204", lightInfo = "38;2;92;92;128";
  const std::string darkBanner = "38;2;124;106;239", lightBanner = "38;2;90;72;208";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool light;
  } cases[] = {
      {"nothing", {}, false},
      {"themeLight", {{"TELVOR_THEME", "light"}}, true},
      {"lightColorFgBg", {{"COLORFGBG", "0;15"}}, true},
      {"darkColorFgBg", {{"COLORFGBG", "15;0"}}, false},
      {"themeWinsOverColorFgBg", {{"COLORFGBG", "0;15"}, {"TELVOR_THEME", "dark"}}, false},
      {"unknownThemeIgnored", {{"COLORFGBG", "0;15"}, {"TELVOR_THEME", "sepia"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string screen = firstScreen(c.env);
    ASSERT_NE(screen, "") << "the chat's first screen never appeared";
    EXPECT_EQ(screen.find(c.light ? lightInfo : darkInfo) != std::string::npos, true) << screen;
    EXPECT_EQ(screen.find(c.light ? darkInfo : lightInfo), std::string::npos) << screen;
    EXPECT_EQ(screen.find(c.light ? lightBanner : darkBanner) != std::string::npos, true);
  }
}

}  // namespace
}  // namespace telvor::testing
