/*
 * Builds the two glyphs and the two command tables as function-local statics: each is made on its
 * first call, once even with several threads calling, and then handed out by reference.
 */
#include "tui/styles.h"

namespace telvor::tui {

const std::string& agentMarker() {
  // The colour profile must be settled before the first call; the stored string does not follow
  // later changes.
  static const std::string marker = accentBoldStyle.render("◉");
  return marker;
}

const std::string& promptMarker() {
  static const std::string marker = accentStyle.render("❯ ");
  return marker;
}

const std::vector<slashCommand>& slashCommands() {
  static const std::vector<slashCommand> commands{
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
  return commands;
}

const std::set<std::string>& commandsWithArgument() {
  // Spelled as in slashCommands, with the leading slash.
  static const std::set<std::string> commands{"/attach"};
  return commands;
}

}  // namespace telvor::tui
