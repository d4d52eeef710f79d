#pragma once
// The look of one chat program: its palette, the markdown style of its replies, the glyphs it
// draws with, and how its terminal draws grapheme clusters.
//
// Each program (the local chat, every SSH session) chooses its own look once, from what it
// learnt about its terminal and from its environment, and hands it to the parts that draw. Looks
// are immutable and shared by pointer between the copies of a model.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "style/color.h"
#include "style/style.h"
#include "style/width.h"
#include "term/terminal_traits.h"
#include "tui/markdown.h"

namespace telvor::tui {

enum class Theme { Dark, Light };

// What the theme is chosen from: the environment's NO_COLOR, TELVOR_THEME and COLORFGBG (empty
// when unset) and the background colour the terminal reported.
struct ThemeSignals {
  std::string noColor;
  std::string theme;
  std::string colorFgBg;
  std::optional<style::Rgb> background;
};

// NO_COLOR set: dark (no colour is drawn anyway). Else TELVOR_THEME "light" or "dark" (other
// values are ignored). Else a reported background: light when its relative luminance is above
// one half. Else COLORFGBG ("fg;bg" or "fg;x;bg"): light for a background of 7 or 9 to 15. Else
// dark: the light palette needs a light background positively reported.
Theme chooseTheme(const ThemeSignals& signals);

// A variable of a program's environment, "" when unset.
using Environment = std::function<std::string(std::string_view name)>;
// The process's own environment.
Environment processEnvironment();

struct Palette {
  style::Style accentStyle, accentBoldStyle, dimStyle, infoStyle, warningStyle, errorStyle,
      citationStyle, bannerStyle, taglineStyle, ruleStyle;
  std::string borderColor;  // of the picker box, as a hex colour
};

// The palette of a dark background (the named styles of styles.h), and of a light one.
const Palette& darkPalette();
const Palette& lightPalette();

// The glyphs of the interface. The narrow set replaces every glyph that a terminal may draw two
// cells wide (East Asian ambiguous width, as CJK settings do) by ASCII.
struct Glyphs {
  std::string agentMarker = "◉";
  std::string promptMarker = "❯ ";  // also in front of a user's message in the transcript
  std::string chevron = "❯";        // of the wizard's prompts
  std::string notice = "● ";
  std::string rule = "─";
  std::string ellipsis = "…";
  std::string middleDot = "·";
  std::string pickerHint = "↑↓ navigate • enter select • esc cancel";
  std::string mask = "•";   // password echo
  style::Border border;     // of the picker box
  bool blockBanner = true;  // the splash logo in block characters, or in "#"
};

const Glyphs& unicodeGlyphs();
const Glyphs& narrowGlyphs();

struct Look {
  Theme theme = Theme::Dark;
  Palette palette;
  Glyphs glyphs;
  MarkdownStyle markdown;
  // How the terminal draws clusters; empty: as the width library counts them.
  style::ClusterWidth clusterWidth;
  // The glyphs rendered once in their styles.
  std::string agentMarker;   // glyphs.agentMarker in accentBoldStyle
  std::string promptMarker;  // glyphs.promptMarker in accentStyle

  int width(std::string_view line) const { return style::lineWidth(line, clusterWidth); }
};

std::shared_ptr<const Look> newLook(Theme theme, bool narrow, style::ClusterWidth drawn = {});
// Dark, the full glyphs, widths as counted: the look of a program that learnt nothing about its
// terminal.
const std::shared_ptr<const Look>& defaultLook();
// The look of a program on a terminal with `traits`, in the environment `env`.
std::shared_ptr<const Look> lookFor(const term::TerminalTraits& traits, const Environment& env);

}  // namespace telvor::tui
