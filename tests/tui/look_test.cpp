// The look of a chat program: the theme it chooses, the light palette's contrast, the ASCII
// glyphs of terminals that draw ambiguous-width characters wide, and that every program keeps
// its own.
#include "tui/look.h"

#include <gtest/gtest.h>

#include <map>

#include "style/color.h"
#include "style/width.h"
#include "tui/app.h"
#include "tui/styles.h"

namespace telvor::tui {
namespace {

// The colour profile is shared by the whole process, so it is set before each test and put back
// afterwards. The SGR strings compared below, and foregroundOf, exist in this form only under
// TrueColor.
class LookTest : public ::testing::Test {
 protected:
  void SetUp() override { style::setColorProfile(style::ColorProfile::TrueColor); }
  void TearDown() override { style::setColorProfile(style::ColorProfile::TrueColor); }
};

// The signals are filled by position: the values of NO_COLOR, TELVOR_THEME and COLORFGBG, then the
// background colour the terminal reported, if it did. The name also becomes the test's name, so it
// may hold only letters, digits and underscores.
struct ThemeCase {
  const char* name;
  ThemeSignals signals;
  Theme want;
};

const style::Rgb kWhite{255, 255, 255};
const style::Rgb kBlack{0, 0, 0};

class ThemeChoice : public ::testing::TestWithParam<ThemeCase> {};

TEST_P(ThemeChoice, FollowsTheSignalsInOrder) {
  EXPECT_EQ(chooseTheme(GetParam().signals), GetParam().want);
}

// The rows fix the order of precedence. NO_COLOR wins over everything, then an exact "light" or
// "dark", then the reported background, then COLORFGBG, and with no usable signal the theme is
// dark. An unknown word such as "solarized" is skipped, so the background decides. For COLORFGBG
// the last field counts: "0;default;15" is light through 15, while 0, 4 and 8 are dark. A field
// that is empty, not a whole number or out of range, as in "0;15x" or "0;300", leaves the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThemeChoice,
    ::testing::Values(
        ThemeCase{"nothing", {}, Theme::Dark},
        ThemeCase{"noColorWins", {"1", "light", "0;15", kWhite}, Theme::Dark},
        ThemeCase{"emptyNoColorIsUnset", {"", "light", "", std::nullopt}, Theme::Light},
        ThemeCase{"themeOverridesBackground", {"", "dark", "", kWhite}, Theme::Dark},
        ThemeCase{"themeLightOnBlack", {"", "light", "15;0", kBlack}, Theme::Light},
        ThemeCase{"otherThemeValuesIgnored", {"", "Light", "", kWhite}, Theme::Light},
        ThemeCase{"otherThemeValuesIgnoredDark", {"", "solarized", "", kBlack}, Theme::Dark},
        ThemeCase{"whiteBackground", {"", "", "", kWhite}, Theme::Light},
        ThemeCase{"blackBackground", {"", "", "", kBlack}, Theme::Dark},
        ThemeCase{"greyIsDark", {"", "", "", style::Rgb{128, 128, 128}}, Theme::Dark},
        ThemeCase{"silverIsLight", {"", "", "", style::Rgb{192, 192, 192}}, Theme::Light},
        ThemeCase{"solarizedLight", {"", "", "", style::Rgb{0xfd, 0xf6, 0xe3}}, Theme::Light},
        ThemeCase{"solarizedDark", {"", "", "", style::Rgb{0x00, 0x2b, 0x36}}, Theme::Dark},
        ThemeCase{"backgroundBeforeColorFgBg", {"", "", "0;15", kBlack}, Theme::Dark},
        ThemeCase{"fgbgWhite", {"", "", "0;15", std::nullopt}, Theme::Light},
        ThemeCase{"fgbgLightGrey", {"", "", "0;7", std::nullopt}, Theme::Light},
        ThemeCase{"fgbgBrightRed", {"", "", "0;9", std::nullopt}, Theme::Light},
        ThemeCase{"fgbgBlack", {"", "", "15;0", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgBrightBlack", {"", "", "15;8", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgBlue", {"", "", "15;4", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgThreeFields", {"", "", "0;default;15", std::nullopt}, Theme::Light},
        ThemeCase{"fgbgThreeFieldsDark", {"", "", "7;default;0", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgDefault", {"", "", "0;default", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgNoSeparator", {"", "", "15", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgEmptyBackground", {"", "", "0;", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgOutOfRange", {"", "", "0;300", std::nullopt}, Theme::Dark},
        ThemeCase{"fgbgTrailingJunk", {"", "", "0;15x", std::nullopt}, Theme::Dark}),
    [](const auto& info) { return std::string(info.param.name); });

// The foreground of a style, read back from its true-colour SGR parameters.
style::Rgb foregroundOf(const style::Style& s) {
  const std::string p = s.sgrParams();
  // The colour need not come first, since attributes stand before it: in "1;38;2;108;142;191" the
  // match is at 2, and reading from there gives 108, 142 and 191.
  const std::size_t at = p.find("38;2;");
  EXPECT_NE(at, std::string::npos) << p;
  int r = 0, g = 0, b = 0;
  EXPECT_EQ(std::sscanf(p.c_str() + at, "38;2;%d;%d;%d", &r, &g, &b), 3) << p;
  return style::Rgb{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                    static_cast<std::uint8_t>(b)};
}

TEST_F(LookTest, LightPaletteReadsOnWhite) {
  const Palette& p = lightPalette();
  // The maps hold pointers into the palette, and their keys serve only to name the role in a
  // failure message. A style added to the palette is not checked until it is listed here or among
  // the hints.
  const std::map<std::string, const style::Style*> text{
      {"accent", &p.accentStyle},   {"accentBold", &p.accentBoldStyle}, {"info", &p.infoStyle},
      {"warning", &p.warningStyle}, {"error", &p.errorStyle},           {"banner", &p.bannerStyle},
      {"tagline", &p.taglineStyle}};
  const std::map<std::string, const style::Style*> hints{
      {"dim", &p.dimStyle}, {"citation", &p.citationStyle}, {"rule", &p.ruleStyle}};
  for (const auto& [name, s] : text) {
    const double ratio = style::contrastRatio(foregroundOf(*s), kWhite);
    EXPECT_GE(ratio, 4.5) << name;
    // Still a colour of its role, not black: the hint must stay lighter than the text.
    EXPECT_LE(ratio, 10.0) << name;
  }
  for (const auto& [name, s] : hints) {
    const double ratio = style::contrastRatio(foregroundOf(*s), kWhite);
    EXPECT_GE(ratio, 3.0) << name;
    // On white, a lower ratio means a lighter colour, so this keeps each hint fainter than the
    // info text while the check above keeps it visible.
    EXPECT_LT(ratio, style::contrastRatio(foregroundOf(p.infoStyle), kWhite)) << name;
  }
  // The border colour is kept as a hex string and not as a style, so it is parsed here instead of
  // being read back through foregroundOf.
  EXPECT_GE(style::contrastRatio(*style::parseHex(p.borderColor), kWhite), 3.0);
  // Bold where the dark palette is bold.
  EXPECT_EQ(p.accentBoldStyle.sgrParams().rfind("1;", 0), 0u);
  // Searching backwards from position 0 can match only at the start. "1;38;2;..." gives 0, while a
  // style without bold starts with "38;" and gives npos.
  EXPECT_EQ(p.errorStyle.sgrParams().rfind("1;", 0), 0u);
  EXPECT_EQ(p.bannerStyle.sgrParams().rfind("1;", 0), 0u);
}

TEST_F(LookTest, DarkPaletteIsWhatItWas) {
  const Palette& p = darkPalette();
  // These are exact strings, so any change to a dark colour, to an attribute or to the order of
  // the parameters fails here. The border below is the accent colour in hex: 6c, 8e and bf are
  // 108, 142 and 191.
  const std::map<std::string, std::pair<const style::Style*, std::string>> want{
      {"accent", {&p.accentStyle, "38;2;108;142;191"}},
      {"accentBold", {&p.accentBoldStyle, "1;38;2;108;142;191"}},
      {"dim", {&p.dimStyle, "38;2;85;85;119"}},
      {"info", {&p.infoStyle, "38;2;176;176;204"}},
      {"warning", {&p.warningStyle, "38;2;255;204;0"}},
      {"error", {&p.errorStyle, "1;38;2;255;85;85"}},
      {"citation", {&p.citationStyle, "38;2;102;102;136"}},
      {"banner", {&p.bannerStyle, "1;38;2;124;106;239"}},
      {"tagline", {&p.taglineStyle, "38;2;160;160;160"}},
      {"rule", {&p.ruleStyle, "38;2;51;51;85"}}};
  for (const auto& [name, c] : want) EXPECT_EQ(c.first->sgrParams(), c.second) << name;
  EXPECT_EQ(p.borderColor, "#6c8ebf");
  EXPECT_EQ(defaultLook()->agentMarker, agentMarker());
  EXPECT_EQ(defaultLook()->promptMarker, promptMarker());
}

TEST_F(LookTest, LightMarkdownStyleReadsOnWhite) {
  const MarkdownStyle& m = lightMarkdownStyle();
  // Text on the terminal's background, or on its own where it has one (code spans, level-1
  // headings).
  auto ratio = [](const MarkdownTextStyle& s) {
    // Markdown colours are xterm palette numbers, so both sides are converted to RGB first. A
    // negative bg means that the style sets none, and the white terminal shows through.
    const style::Rgb bg = s.bg >= 0 ? style::ansi256ToRgb(s.bg) : kWhite;
    return style::contrastRatio(style::ansi256ToRgb(s.fg), bg);
  };
  const std::map<std::string, const MarkdownTextStyle*> text{{"heading", &m.heading},
                                                             {"h1", &m.h1},
                                                             {"h6", &m.h6},
                                                             {"code", &m.code},
                                                             {"codeBlock", &m.codeBlock},
                                                             {"linkText", &m.linkText},
                                                             {"linkURL", &m.linkURL},
                                                             {"imageText", &m.imageText},
                                                             {"imageURL", &m.imageURL},
                                                             {"taskTicked", &m.taskTicked}};
  const std::map<std::string, const MarkdownTextStyle*> hints{
      {"rule", &m.ruleStyle}, {"quoteBar", &m.quoteBarStyle}, {"tableBorder", &m.tableBorder}};
  for (const auto& [name, s] : text) {
    // A negative number would mean that no colour is set, and there would be nothing to convert,
    // so the test stops here.
    ASSERT_GE(s->fg, 0) << name;
    EXPECT_GE(ratio(*s), 4.5) << name;
  }
  for (const auto& [name, s] : hints) EXPECT_GE(ratio(*s), 3.0) << name;
  // The dark style's attributes are kept: only colours change.
  const MarkdownStyle& d = darkMarkdownStyle();
  EXPECT_EQ(m.heading.bold, d.heading.bold);
  EXPECT_EQ(m.linkURL.underline, d.linkURL.underline);
  EXPECT_EQ(m.imageURL.underline, d.imageURL.underline);
  // Only the presence of a background must agree between the two styles; its colour may differ.
  EXPECT_EQ(m.h1.bg >= 0, d.h1.bg >= 0);
  EXPECT_EQ(m.code.bg >= 0, d.code.bg >= 0);
}

// A model ready to take keys, on a terminal with `traits`, in the environment `env`.
Model readyModel(const term::TerminalTraits& traits, std::map<std::string, std::string> env = {},
                 int width = 80, int height = 50) {
  config::TelvorCliConfig cfg;
  cfg.ServerURL = "https://telvor.example";
  Model m = NewModel(cfg, nullptr);
  // The lambda holds its own copy of env, because the model outlives this function's parameter. A
  // name that is not in the map reads as an empty string, which the theme choice treats as unset.
  // The real environment therefore cannot affect these tests.
  m.environment = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  // The environment has to be in place by now, since configure picks the look from it and from the
  // traits.
  m.configure(traits);
  m.Update(term::WindowSizeMsg{width, height});
  m.Update(inputReadyMsg{});
  m.status.setServer(cfg.ServerURL);
  return m;
}

// Everything a chat shows, in one transcript: notices of every kind, a user's message and a reply
// with every markdown element that draws a glyph of its own.
void fillTranscript(Model& m) {
  auto& vp = *m.viewport;
  // The ellipsis comes from the model's own look. A literal "…" would put a non-ASCII character
  // into the transcript and fail the ASCII test whatever the interface draws.
  vp.addInfo("Searching" + m.look->glyphs.ellipsis);
  vp.addWarning("Could not load agents. Using default.");
  vp.addError("boom");
  vp.addUserMessage("what now");
  vp.startAgent();
  vp.appendToken(
      "# Title\n\n## Part\n\n- one\n- two\n\n1. first\n\n- [x] done\n- [ ] open\n\n> quoted\n\n"
      "![alt](http://img) and [link](http://x) `code`\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  vp.finishAgent();
  vp.addCitations({{1, "doc-one"}, {2, "doc-two"}});
  // With the sources shown, the citations are part of the screen that the tests search.
  vp.showSources = true;
}

bool isAscii(std::string_view text) {
  // The type must be unsigned: where char is signed, bytes from 0x80 up are negative and the
  // comparison would never hold. In UTF-8 every byte of a non-ASCII character is 0x80 or more, so
  // one such byte is enough.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

TEST_F(LookTest, AmbiguousWideTerminalsGetAnAsciiInterface) {
  term::TerminalTraits wide;
  wide.ambiguousWide = true;
  Model m = readyModel(wide);
  EXPECT_TRUE(isAscii(style::stripAnsi(m.View()))) << m.View();  // the splash, the bar, the rules
  fillTranscript(m);
  const std::string screen = style::stripAnsi(m.View());
  EXPECT_TRUE(isAscii(screen)) << screen;
  // Most of these pieces are the counterparts of those in OtherTerminalsKeepTheirGlyphs: "* one"
  // for "• one", "[x]" for "[✓]", "|" for "│" and "->" for "→". Looking for them shows that the
  // glyphs were replaced and not just left out, which the ASCII check alone would accept.
  for (const char* piece : {"o  Title", "* one", "[x] done", "| quoted", "Image: alt ->",
                            "+---+---+", "| 1 | 2 |", "* Error: boom", "> what now",
                            "https://telvor.example | Default", "Send a message...", "> Send"}) {
    EXPECT_NE(screen.find(piece), std::string::npos) << "missing: " << piece << "\n" << screen;
  }

  // The command menu and the picker.
  m.Update(term::KeyMsg{term::KeyType::Runes, "/", false, false});
  EXPECT_TRUE(isAscii(style::stripAnsi(m.View())));
  // The picker is opened directly with fixed rows, so no server has to supply the agents.
  m.picker.show(pickerKind::pickerAgents, {{"1", "Alpha"}, {"2", "Beta"}});
  const std::string picker = style::stripAnsi(m.View());
  EXPECT_TRUE(isAscii(picker)) << picker;
  EXPECT_NE(picker.find("+- Select Agent -"), std::string::npos) << picker;
  EXPECT_NE(picker.find("up/down navigate | enter select | esc cancel"), std::string::npos);

  // The wizard's prompts.
  m.picker.active = false;
  // The picker was switched off first so that this Esc reaches the input and closes the command
  // menu opened by the slash above.
  m.Update(term::KeyMsg{term::KeyType::Esc, "", false, false});
  m.enterConfigureMode();
  EXPECT_TRUE(isAscii(style::stripAnsi(m.View())));
  // The prompt's own marker must be plain as well: the first of the wizard's two steps ends in
  // ">".
  EXPECT_NE(style::stripAnsi(m.View()).find("(1/2) Server URL > "), std::string::npos);
}

TEST_F(LookTest, OtherTerminalsKeepTheirGlyphs) {
  Model m = readyModel({});
  // This compares the pointers, not the contents: without any signal or special trait the model
  // uses the shared default look itself.
  EXPECT_EQ(m.look, defaultLook());
  fillTranscript(m);
  const std::string screen = style::stripAnsi(m.View());
  for (const char* piece :
       {"◉ ", "• one", "[✓] done", "│ quoted", "Image: alt →", "┌───┬───┐", "● Error: boom",
        "❯ what now", "https://telvor.example · Default", "───", "Send a message…"}) {
    EXPECT_NE(screen.find(piece), std::string::npos) << "missing: " << piece << "\n" << screen;
  }
}

TEST_F(LookTest, EachProgramDrawsWithItsOwnLook) {
  // Each string is the info colour of one palette. The "Searching" notice is drawn in it, so
  // finding one string and not the other tells which palette the screen came from.
  const std::string lightInfo = "38;2;92;92;128", darkInfo = "38;2;176;176;204";
  Model light = readyModel({}, {{"TELVOR_THEME", "light"}});
  Model plain = readyModel({});
  // This model gets the same size, ready message and server as readyModel gives, but never a call
  // to configure. That makes it the reference for a program left at its defaults.
  Model unconfigured =
      NewModel(config::TelvorCliConfig{"https://telvor.example", "", 0, {}}, nullptr);
  unconfigured.Update(term::WindowSizeMsg{80, 50});
  unconfigured.Update(inputReadyMsg{});
  unconfigured.status.setServer("https://telvor.example");
  // All three are filled before any of them is drawn, so a look shared by mistake would show up in
  // the screens compared below.
  for (Model* m : {&light, &plain, &unconfigured}) fillTranscript(*m);

  EXPECT_EQ(light.look->theme, Theme::Light);
  EXPECT_NE(light.View().find(lightInfo), std::string::npos);
  // The screens are searched with their escape sequences still in, since stripping them would
  // remove the colours being looked for.
  EXPECT_EQ(light.View().find(darkInfo), std::string::npos);
  // Light replies use the light markdown style (the heading's xterm colour).
  EXPECT_NE(light.View().find("38;5;25m## Part"), std::string::npos) << light.View();
  EXPECT_NE(plain.View().find("38;5;39m## Part"), std::string::npos);
  // A light program next to it changes nothing of the dark one, which draws byte for byte as a
  // program that was never told anything.
  EXPECT_EQ(plain.View(), unconfigured.View());
  EXPECT_EQ(plain.View().find(lightInfo), std::string::npos);
}

TEST_F(LookTest, ConfigureReadsTheProgramsEnvironmentAndTerminal) {
  term::TerminalTraits whiteBackground;
  whiteBackground.background = kWhite;
  EXPECT_EQ(readyModel(whiteBackground).look->theme, Theme::Light);
  // No background is reported here, so COLORFGBG gets to decide; the cases above and below it
  // supply one.
  EXPECT_EQ(readyModel({}, {{"COLORFGBG", "0;15"}}).look->theme, Theme::Light);
  EXPECT_EQ(readyModel(whiteBackground, {{"TELVOR_THEME", "dark"}}).look->theme, Theme::Dark);
  EXPECT_EQ(readyModel(whiteBackground, {{"NO_COLOR", "1"}}).look->theme, Theme::Dark);
  // An unknown word with no other signal ends at the dark default.
  EXPECT_EQ(readyModel({}, {{"TELVOR_THEME", "bright"}}).look->theme, Theme::Dark);

  // The traits' width function reaches the look, and with it every part that measures.
  term::TerminalTraits measured;
  // Returning the counted width changes no measurement. The test only needs a function that is
  // set, to follow where it goes.
  measured.clusterWidth = [](std::string_view, int counted) { return counted; };
  Model m = readyModel(measured);
  ASSERT_TRUE(m.look->clusterWidth);
  // The viewport, the status bar and the input must hold the very look of the model. A part left
  // with an earlier one would measure and draw by other rules than the rest of the screen.
  EXPECT_EQ(m.viewport->look, m.look);
  EXPECT_EQ(m.status.look, m.look);
  EXPECT_EQ(m.input.look, m.look);
}

}  // namespace
}  // namespace telvor::tui
