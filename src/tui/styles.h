#pragma once
// The chat interface's visual vocabulary: the style palette, the two pre-rendered
// glyphs, and the slash-command table of the input line's menu.
//
// Styles are immutable values and glyphs are rendered once, on first use, under the process's
// colour profile (style::colorProfile()); all are shared read-only by every chat interface of the
// process, SSH sessions included.

#include <set>
#include <string>
#include <vector>

#include "style/style.h"

namespace telvor::tui {

inline const style::Style accentStyle = style::Style().foreground("#6c8ebf");
inline const style::Style accentBoldStyle = style::Style().foreground("#6c8ebf").bold();
inline const style::Style dimStyle = style::Style().foreground("#555577");
inline const style::Style infoStyle = style::Style().foreground("#b0b0cc");
inline const style::Style warningStyle = style::Style().foreground("#ffcc00");
inline const style::Style errorStyle = style::Style().foreground("#ff5555").bold();
inline const style::Style citationStyle = style::Style().foreground("#666688");
inline const style::Style bannerStyle = style::Style().foreground("#7C6AEF").bold();
inline const style::Style taglineStyle = style::Style().foreground("#A0A0A0");
inline const style::Style ruleStyle = style::Style().foreground("#333355");

// "◉" in accentBoldStyle: starts every agent reply.
const std::string& agentMarker();
// "❯ " in accentStyle: the input line's default prompt.
const std::string& promptMarker();

struct slashCommand {
  std::string command;
  std::string description;
};

// The ten commands of the menu, in menu order.
const std::vector<slashCommand>& slashCommands();
// Commands that take an argument: completing one keeps a trailing blank ("/attach").
const std::set<std::string>& commandsWithArgument();

}  // namespace telvor::tui
