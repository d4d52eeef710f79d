#pragma once
// The chat interface's visual vocabulary: the styles of the dark palette, its two pre-rendered
// glyphs.
//
// These are the defaults. Every chat program draws with its own look (tui/look.h): this palette
// or the light one, these glyphs or their ASCII forms, chosen for its terminal. Styles are
// immutable values and the glyphs are rendered once, on first use, under the process's colour
// profile (style::colorProfile()).

#include <string>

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

// "◉" in accentBoldStyle: starts every agent reply (of the default look).
const std::string& agentMarker();
// "❯ " in accentStyle: the input line's default prompt (of the default look).
const std::string& promptMarker();

}  // namespace telvor::tui
