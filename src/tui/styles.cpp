#include "tui/styles.h"

#include "tui/look.h"

namespace telvor::tui {

const std::string& agentMarker() {
  return defaultLook()->agentMarker;
}

const std::string& promptMarker() {
  return defaultLook()->promptMarker;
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
  static const std::set<std::string> commands{"/attach"};
  return commands;
}

}  // namespace telvor::tui
