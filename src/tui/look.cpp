/*
 * Decides how one chat program looks and builds the object that holds the result. lookFor gathers
 * the environment and the terminal's traits into ThemeSignals, chooseTheme reduces them to dark or
 * light, and newLook combines palette, glyphs and markdown style for that theme. The palettes,
 * glyph sets and default look are function-local statics, built on first use and then shared. A
 * look is complete before it is handed out as a pointer to const.
 */
#include "tui/look.h"

#include <charconv>
#include <cstdlib>

#include "tui/styles.h"

namespace telvor::tui {

namespace {

// The background of COLORFGBG: its last field as a colour number; nothing when it is not one.
std::optional<int> colorFgBgBackground(std::string_view value) {
  // Takes what follows the last ';', so "0;default;15" gives 15, and a value without ';' gives
  // nothing.
  const std::size_t semi = value.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view bg = value.substr(semi + 1);
  int n = -1;
  // The number must fill the whole field: "default", "" and "7x" all give nothing.
  const auto [end, ec] = std::from_chars(bg.data(), bg.data() + bg.size(), n);
  if (ec != std::errc{} || end != bg.data() + bg.size() || n < 0 || n > 255) return std::nullopt;
  return n;
}

}  // namespace

Theme chooseTheme(const ThemeSignals& signals) {
  if (!signals.noColor.empty()) return Theme::Dark;
  if (signals.theme == "light") return Theme::Light;
  if (signals.theme == "dark") return Theme::Dark;
  if (signals.background) {
    return style::relativeLuminance(*signals.background) > 0.5 ? Theme::Light : Theme::Dark;
  }
  if (const auto bg = colorFgBgBackground(signals.colorFgBg)) {
    // The 16 system colours: 7 (white) and the bright ones but bright black (8) are light.
    return *bg == 7 || (*bg >= 9 && *bg <= 15) ? Theme::Light : Theme::Dark;
  }
  return Theme::Dark;
}

Environment processEnvironment() {
  return [](std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
}

const Palette& darkPalette() {
  // Filled by position in the order Palette declares its fields; two styles swapped here would
  // still compile.
  static const Palette p{accentStyle,  accentBoldStyle, dimStyle,      infoStyle,
                         warningStyle, errorStyle,      citationStyle, bannerStyle,
                         taglineStyle, ruleStyle,       "#6c8ebf"};
  return p;
}

// The same roles darkened to read on white: text at least 4.5:1, the dim hints (dim, citation,
// rule) at least 3:1; on white the dim hints are the lighter ones, as on black they are darker.
const Palette& lightPalette() {
  static const Palette p{style::Style().foreground("#46689c"),
                         style::Style().foreground("#46689c").bold(),
                         style::Style().foreground("#7a7a9a"),
                         style::Style().foreground("#5c5c80"),
                         style::Style().foreground("#8a6500"),
                         style::Style().foreground("#c41a1a").bold(),
                         style::Style().foreground("#70708e"),
                         style::Style().foreground("#5a48d0").bold(),
                         style::Style().foreground("#6e6e6e"),
                         style::Style().foreground("#8c8ca8"),
                         "#46689c"};
  return p;
}

const Glyphs& unicodeGlyphs() {
  static const Glyphs g = [] {
    Glyphs glyphs;
    glyphs.border = style::roundedBorder();
    return glyphs;
  }();
  return g;
}

const Glyphs& narrowGlyphs() {
  static const Glyphs g = [] {
    // Starts from the defaults in Glyphs, so a glyph added there keeps its default form until it
    // gets an ASCII one here.
    Glyphs glyphs;
    glyphs.agentMarker = "o";
    glyphs.promptMarker = "> ";
    glyphs.chevron = ">";
    glyphs.notice = "* ";
    glyphs.rule = "-";
    glyphs.ellipsis = "...";
    glyphs.middleDot = "|";
    glyphs.pickerHint = "up/down navigate | enter select | esc cancel";
    glyphs.mask = "*";
    glyphs.border = style::Border{"-", "-", "|", "|", "+", "+", "+", "+"};
    glyphs.blockBanner = false;
    return glyphs;
  }();
  return g;
}

std::shared_ptr<const Look> newLook(Theme theme, bool narrow, style::ClusterWidth drawn) {
  auto look = std::make_shared<Look>();
  look->theme = theme;
  look->palette = theme == Theme::Light ? lightPalette() : darkPalette();
  look->glyphs = narrow ? narrowGlyphs() : unicodeGlyphs();
  const MarkdownStyle& markdown =
      theme == Theme::Light ? lightMarkdownStyle() : darkMarkdownStyle();
  look->markdown = narrow ? withNarrowGlyphs(markdown) : markdown;
  look->clusterWidth = std::move(drawn);
  // Rendered once the palette and glyphs are set, as both markers are built from them.
  look->agentMarker = look->palette.accentBoldStyle.render(look->glyphs.agentMarker);
  look->promptMarker = look->palette.accentStyle.render(look->glyphs.promptMarker);
  return look;
}

const std::shared_ptr<const Look>& defaultLook() {
  static const std::shared_ptr<const Look> look = newLook(Theme::Dark, false);
  return look;
}

std::shared_ptr<const Look> lookFor(const term::TerminalTraits& traits, const Environment& env) {
  ThemeSignals signals;
  // Calling an empty std::function throws; without an environment the signals stay empty and the
  // reported background alone decides.
  if (env) {
    signals.noColor = env("NO_COLOR");
    signals.theme = env("TELVOR_THEME");
    signals.colorFgBg = env("COLORFGBG");
  }
  signals.background = traits.background;
  const Theme theme = chooseTheme(signals);
  // A look that would equal the default shares its object; a light theme, wide ambiguous glyphs or
  // the terminal's own cluster widths each need a new one.
  if (theme == Theme::Dark && !traits.ambiguousWide && !traits.clusterWidth) return defaultLook();
  return newLook(theme, traits.ambiguousWide, traits.clusterWidth);
}

}  // namespace telvor::tui
