/*
 * Feeds key messages to the chat input and checks the state they leave and the message the
 * returned command reports. Each test starts from a focused model, drives it through update, and
 * then reads the menu, the text field or the rendered lines. Enter is the key with the most
 * outcomes: depending on the text and on whether the menu is open, it completes, submits, reports
 * a dropped file or does nothing. Where one model serves several steps, the later ones rely on the
 * text the earlier ones left.
 */
#include "tui/input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "style/width.h"
#include "support/env.h"

namespace telvor::tui {
namespace {

term::KeyMsg key(term::KeyType type) {
  return term::KeyMsg{type, "", false, false};
}
term::KeyMsg runes(const std::string& text) {
  return term::KeyMsg{term::KeyType::Runes, text, false, false};
}

inputModel focused() {
  inputModel in = newInputModel();
  (void)in.textInput.focus();
  return in;
}

// The message a command reports at once (Send), or an empty one.
term::Msg result(const term::Cmd& cmd) {
  return term::runCommand(cmd);
}

// Reduces the menu to its command strings in display order, so one comparison covers both the rows
// and their order.
std::vector<std::string> commands(const inputModel& in) {
  std::vector<std::string> out;
  for (const auto& c : in.menuItems) out.push_back(c.command);
  return out;
}

TEST(InputMenu, FiltersByPrefix) {
  struct Case {
    std::string typed;
    bool visible;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"/c", true, {"/clear", "/configure", "/connectors"}},
      {"/C", true, {"/clear", "/configure", "/connectors"}},
      {"/x", false, {}},
      {"/help me", false, {}},
      {"  /he", true, {"/help"}},
      {"/QU\u0130", true, {"/quit"}},  // lower-cased as Unicode, not as ASCII
  };
  for (const auto& c : cases) {
    // Typed runes are added to the text already there, so each case needs a new model.
    auto in = focused();
    (void)in.update(runes(c.typed));
    EXPECT_EQ(in.menuVisible, c.visible) << c.typed;
    if (c.visible) {
      EXPECT_EQ(commands(in), c.rows) << c.typed;
    }
  }
  auto all = focused();
  (void)all.update(runes("/"));
  // A bare slash is a prefix of the whole command list, so adding or removing a command changes
  // this count.
  EXPECT_EQ(all.menuItems.size(), 10u);
  EXPECT_EQ(all.menuIndex, 0);
}

TEST(InputMenu, SelectionSurvivesFilteringWhileValid) {
  auto in = focused();
  (void)in.update(runes("/"));
  (void)in.update(key(term::KeyType::Down));
  (void)in.update(key(term::KeyType::Down));
  EXPECT_EQ(in.menuIndex, 2);
  (void)in.update(runes("c"));
  // "/c" leaves three rows, so index 2 is still valid and stays, although it now points at another
  // command.
  EXPECT_EQ(in.menuIndex, 2);
  EXPECT_EQ(in.menuItems[2].command, "/connectors");
  (void)in.update(runes("o"));
  // "/co" leaves two rows. Index 2 is past the end and goes back to 0, not to the last row.
  EXPECT_EQ(in.menuIndex, 0);
  EXPECT_EQ(in.menuItems[0].command, "/configure");
  (void)in.update(key(term::KeyType::Down));
  (void)in.update(key(term::KeyType::Down));  // last row: goes to the widget
  EXPECT_EQ(in.menuIndex, 1);
  (void)in.update(key(term::KeyType::Up));
  (void)in.update(key(term::KeyType::Up));
  // The second Up finds the selection on row 0 already and does not wrap round to the end.
  EXPECT_EQ(in.menuIndex, 0);
}

TEST(InputEnter, MenuSubmitAndCompletion) {
  auto in = focused();
  (void)in.update(runes("/he"));
  auto msg = result(in.update(key(term::KeyType::Enter)));
  ASSERT_NE(msg.msg_as<submitMsg>(), nullptr);
  // Enter sends the selected row, not the typed "/he".
  EXPECT_EQ(msg.msg_as<submitMsg>()->text, "/help");
  EXPECT_EQ(in.textInput.value(), "");

  (void)in.update(runes("/att"));
  EXPECT_FALSE(result(in.update(key(term::KeyType::Enter))));
  // Enter completes this command with a trailing space and reports nothing, so an argument can
  // follow before it is sent.
  EXPECT_EQ(in.textInput.value(), "/attach ");
  EXPECT_FALSE(in.menuVisible);

  auto tab = focused();
  (void)tab.update(runes("/cl"));
  EXPECT_FALSE(result(tab.update(key(term::KeyType::Tab))));
  // Tab completes without sending, and here adds no space.
  EXPECT_EQ(tab.textInput.value(), "/clear");

  auto esc = focused();
  (void)esc.update(runes("/"));
  (void)esc.update(key(term::KeyType::Esc));
  EXPECT_FALSE(esc.menuVisible);
}

TEST(InputEnter, TextAndBlanks) {
  auto in = focused();
  (void)in.update(runes("   "));
  EXPECT_FALSE(result(in.update(key(term::KeyType::Enter))));
  // Blank text is neither sent nor cleared, unlike a line that is submitted.
  EXPECT_EQ(in.textInput.value(), "   ");
  in.textInput.setValue("  word  ");
  auto msg = result(in.update(key(term::KeyType::Enter)));
  ASSERT_NE(msg.msg_as<submitMsg>(), nullptr);
  EXPECT_EQ(msg.msg_as<submitMsg>()->text, "word");
}

TEST(InputEnter, DroppedFiles) {
  // The process id keeps parallel runs apart, and the space in the file name below makes the
  // quoted and unquoted forms differ.
  const auto dir = std::filesystem::temp_directory_path() / ("drop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  const auto file = dir / "my file.txt";
  std::ofstream(file) << "x";
  testing::ScopedEnv env{{"HOME", dir.string()}};
  struct Case {
    std::string typed;
    std::string drop;    // expected fileDropMsg path, or empty
    std::string submit;  // expected submitMsg text otherwise
  };
  // A bare, quoted or "~/" path to an existing file gives the same plain path. A directory, a
  // missing file and a bare relative name are sent as text, and the missing one keeps its quotes.
  const std::vector<Case> cases = {
      {file.string(), file.string(), ""},
      {"'" + file.string() + "'", file.string(), ""},
      {"\"" + file.string() + "\"", file.string(), ""},
      {"~/my file.txt", file.string(), ""},
      {(dir / "sub").string(), "", (dir / "sub").string()},
      {"\"" + (dir / "missing").string() + "\"", "", "\"" + (dir / "missing").string() + "\""},
      {"my file.txt", "", "my file.txt"},
  };
  for (const auto& c : cases) {
    auto in = focused();
    in.textInput.setValue(c.typed);
    auto msg = result(in.update(key(term::KeyType::Enter)));
    EXPECT_EQ(in.textInput.value(), "") << c.typed;
    if (!c.drop.empty()) {
      ASSERT_NE(msg.msg_as<fileDropMsg>(), nullptr) << c.typed;
      EXPECT_EQ(msg.msg_as<fileDropMsg>()->path, c.drop);
    } else {
      ASSERT_NE(msg.msg_as<submitMsg>(), nullptr) << c.typed;
      EXPECT_EQ(msg.msg_as<submitMsg>()->text, c.submit);
    }
  }
  // Without drop detection an existing file is text like any other.
  auto in = focused();
  in.detectFileDrops = false;
  in.textInput.setValue(file.string());
  auto msg = result(in.update(key(term::KeyType::Enter)));
  ASSERT_NE(msg.msg_as<submitMsg>(), nullptr);
  EXPECT_EQ(msg.msg_as<submitMsg>()->text, file.string());
  std::filesystem::remove_all(dir);
}

TEST(InputView, PromptAttachmentsAndWizard) {
  auto in = focused();
  in.addFile("a.txt");
  in.addFile("b.pdf");
  in.addFile("c.md");
  const std::string plain = style::stripAnsi(in.viewInput());
  const auto lines = style::splitLines(plain);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Attached: [a.txt] [b.pdf] [c.md]");
  // The prompt glyph takes three bytes in UTF-8 and the space one, hence 4.
  EXPECT_EQ(lines[1].substr(0, 4), "❯ ");
  EXPECT_EQ(in.extraLines(), 1);

  in.setForConfigure("URL> ", "http://x", true);
  (void)in.update(runes("/"));
  EXPECT_FALSE(in.menuVisible);
  EXPECT_NE(style::stripAnsi(in.viewInput()).find("URL> *"), std::string::npos);
  in.resetForChat();
  EXPECT_EQ(in.textInput.value(), "");
  EXPECT_EQ(in.textInput.placeholder, "Send a message…");
  EXPECT_EQ(in.textInput.echoMode, term::EchoMode::Normal);
}

}  // namespace
}  // namespace telvor::tui
