/*
 * Pins down the slash command table from three sides: the help text, the menu rows and the lookup
 * of a typed word. The help text and the menu come from the same table but word some rows
 * differently, so a new, renamed or reordered command has to be changed in both expectations here.
 * Aliases show up in the lookup alone.
 */
#include "tui/slash_commands.h"

#include <gtest/gtest.h>

namespace telvor::tui {
namespace {

// The whole /help text, byte for byte: it is built from the table and the shortcut list.
TEST(SlashCommands, HelpText) {
  EXPECT_EQ(helpText(),
            "Telvor CLI Commands\n"
            "\n"
            "  /help              Show this help message\n"
            "  /clear             Clear chat and start a new session\n"
            "  /agent             List and switch agents\n"
            "  /attach <path>     Attach a file to next message\n"
            "  /sessions          Browse and resume previous sessions\n"
            "  /configure         Re-run connection setup\n"
            "  /connectors        Open connectors page in browser\n"
            "  /settings          Open Telvor settings in browser\n"
            "  /experiments       List experimental features and their status\n"
            "  /quit              Exit Telvor CLI\n"
            "\n"
            "Keyboard Shortcuts\n"
            "\n"
            "  Enter              Send message\n"
            "  Escape             Cancel current generation\n"
            "  Ctrl+O             Toggle source citations\n"
            "  Ctrl+D             Quit (press twice)\n"
            "  Scroll Up/Down     Mouse wheel or Shift+Up/Down\n"
            "  Page Up/Down       Scroll half page\n");
}

// The menu's rows use the menu's shorter words, in the table's order.
TEST(SlashCommands, MenuRows) {
  // The wording differs from the help text in places: "/attach" has no "<path>" here, and "/help"
  // reads "Show help message" instead of "Show this help message".
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/help", "Show help message"},
      {"/clear", "Clear chat and start a new session"},
      {"/agent", "List and switch agents"},
      {"/attach", "Attach a file to next message"},
      {"/sessions", "Browse and resume previous sessions"},
      {"/configure", "Re-run connection setup"},
      {"/connectors", "Open connectors in browser"},
      {"/settings", "Open settings in browser"},
      {"/experiments", "List experimental features"},
      {"/quit", "Exit Telvor CLI"},
  };
  // Copying the rows into pairs lets one comparison cover the number of rows, their order and both
  // texts.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : slashCommands()) rows.emplace_back(r.command, r.description);
  EXPECT_EQ(rows, expected);
}

// Aliases run their command but are listed nowhere; a word is looked up as typed, already
// lower-cased by the caller.
TEST(SlashCommands, LookupByNameAndAlias) {
  struct Case {
    std::string word;
    const char* command;  // null: no command
  };
  // An alias resolves to the entry of its command, so "/new" gives the entry named "/clear". The
  // null cases show that the match is exact: a bare slash, the prefix "/cle", the upper-case
  // "/NEW" and a word without its slash find nothing.
  for (const auto& c : std::vector<Case>{{"/clear", "/clear"},
                                         {"/new", "/clear"},
                                         {"/sessions", "/sessions"},
                                         {"/resume", "/sessions"},
                                         {"/quit", "/quit"},
                                         {"/", nullptr},
                                         {"/cle", nullptr},
                                         {"/NEW", nullptr},
                                         {"new", nullptr}}) {
    const SlashCommand* found = findSlashCommand(c.word);
    // A null command means the lookup must return null. This case is split off because the other
    // branch reads found->name, which needs a non-null pointer.
    if (c.command == nullptr) {
      EXPECT_EQ(found, nullptr) << c.word;
    } else {
      ASSERT_NE(found, nullptr) << c.word;
      EXPECT_EQ(found->name, c.command) << c.word;
    }
  }
  // Both aliases were found above, so their absence here shows that lookup knows words the menu
  // does not list.
  for (const auto& r : slashCommands()) {
    EXPECT_NE(r.command, "/new");
    EXPECT_NE(r.command, "/resume");
  }
}

}  // namespace
}  // namespace telvor::tui
