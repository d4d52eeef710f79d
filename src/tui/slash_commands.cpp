/*
 * Turns a typed slash command into an action on the chat. handleSlashCommand splits the text into
 * a word and an argument, looks the word up in one constant table and calls the row's handler,
 * which changes the model directly or returns a command for the program to run. The menu rows, the
 * set of commands completed with a blank and the help text are derived from the same table, each
 * built on first use and then kept for the life of the process.
 */
#include "tui/slash_commands.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "config/experiments.h"
#include "tui/app.h"

namespace telvor::tui {

namespace {

// Aliases must be in lower case, since the typed word is lowered before the lookup. The arrays are
// static because the table holds spans that point into them.
constexpr std::string_view kClearAliases[] = {"/new"};
constexpr std::string_view kSessionsAliases[] = {"/resume"};

term::Cmd help(Model& m, const std::string&) {
  m.viewport->addInfo(helpText());
  return {};
}

term::Cmd clear(Model& m, const std::string&) {
  m.cmdNew();
  return {};
}

term::Cmd agent(Model& m, const std::string& arg) {
  if (arg.empty()) return m.cmdShowAgents();
  m.cmdSelectAgent(arg);
  return {};
}

term::Cmd attach(Model& m, const std::string& arg) {
  return m.cmdAttach(arg);
}

term::Cmd sessions(Model& m, const std::string& arg) {
  // An argument of blanks alone counts as none and lists the sessions; any other is passed on
  // untrimmed.
  if (base::trimSpace(arg).empty()) return m.cmdSessions();
  // Checked before resuming, so that a missing connection shows as an error in the transcript and
  // no command is started.
  if (!m.client) {
    m.viewport->addError("Could not load session: not connected");
    return {};
  }
  return cmdResume(m.client, arg);
}

term::Cmd configure(Model& m, const std::string&) {
  return m.enterConfigureMode();
}

term::Cmd connectors(Model& m, const std::string&) {
  m.openServerPage("/admin/indexing/status");
  return {};
}

term::Cmd settings(Model& m, const std::string&) {
  m.openServerPage("/app/settings/general");
  return {};
}

term::Cmd experiments(Model& m, const std::string&) {
  // Built from the chat's current features on each call, unlike the cached help text.
  m.viewport->addInfo(config::ExperimentsText(m.config.features));
  return {};
}

term::Cmd quit(Model&, const std::string&) {
  return term::Quit();
}

// The menu says it short, /help says it in full: the two texts differ on purpose.
constexpr SlashCommand kCommands[] = {
    {"/help", "", "Show help message", "Show this help message", {}, help},
    {"/clear", "", "Clear chat and start a new session", "Clear chat and start a new session",
     kClearAliases, clear},
    {"/agent", "", "List and switch agents", "List and switch agents", {}, agent},
    {"/attach",
     "<path>",
     "Attach a file to next message",
     "Attach a file to next message",
     {},
     attach},
    {"/sessions", "", "Browse and resume previous sessions", "Browse and resume previous sessions",
     kSessionsAliases, sessions},
    {"/configure", "", "Re-run connection setup", "Re-run connection setup", {}, configure},
    {"/connectors",
     "",
     "Open connectors in browser",
     "Open connectors page in browser",
     {},
     connectors},
    {"/settings", "", "Open settings in browser", "Open Telvor settings in browser", {}, settings},
    {"/experiments",
     "",
     "List experimental features",
     "List experimental features and their status",
     {},
     experiments},
    {"/quit", "", "Exit Telvor CLI", "Exit Telvor CLI", {}, quit},
};

constexpr std::pair<std::string_view, std::string_view> kShortcuts[] = {
    {"Enter", "Send message"},
    {"Escape", "Cancel current generation"},
    {"Ctrl+O", "Toggle source citations"},
    {"Ctrl+D", "Quit (press twice)"},
    {"Scroll Up/Down", "Mouse wheel or Shift+Up/Down"},
    {"Page Up/Down", "Scroll half page"},
};

std::string helpLine(std::string_view name, std::string_view text) {
  // Two blanks and a name padded to 19 put the descriptions in one column: "/attach <path>" has 14
  // characters and gets 5 blanks. A longer name is not cut but pushes its description to the
  // right.
  return fmt::format("  {:<19}{}\n", name, text);
}

}  // namespace

std::span<const SlashCommand> slashCommandTable() {
  return kCommands;
}

const SlashCommand* findSlashCommand(std::string_view word) {
  for (const auto& c : kCommands) {
    // The comparison is exact, so the caller lowers the word first. The returned pointer refers to
    // the static table and stays valid.
    if (c.name == word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end())
      return &c;
  }
  return nullptr;
}

const std::vector<slashCommand>& slashCommands() {
  // Initialising a local static is thread-safe, so chats on several threads may make the first
  // call at once; later calls return the same vector.
  static const std::vector<slashCommand> rows = [] {
    std::vector<slashCommand> out;
    for (const auto& c : kCommands) out.push_back({std::string(c.name), std::string(c.menuText)});
    return out;
  }();
  return rows;
}

const std::set<std::string>& commandsWithArgument() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& c : kCommands) {
      // The hint decides, not whether the handler reads its argument: /agent accepts one but has
      // an empty hint, so it is left out.
      if (!c.argumentHint.empty()) out.emplace(c.name);
    }
    return out;
  }();
  return names;
}

const std::string& helpText() {
  static const std::string text = [] {
    std::string out = "Telvor CLI Commands\n\n";
    for (const auto& c : kCommands) {
      // The hint is joined to the name before padding, so both share the name column.
      const std::string name = c.argumentHint.empty()
                                   ? std::string(c.name)
                                   : fmt::format("{} {}", c.name, c.argumentHint);
      out += helpLine(name, c.helpText);
    }
    out += "\nKeyboard Shortcuts\n\n";
    for (const auto& [name, text] : kShortcuts) out += helpLine(name, text);
    return out;
  }();
  return text;
}

term::Cmd Model::handleSlashCommand(const std::string& text) {
  const std::size_t space = text.find(' ');
  // Without a blank, space is npos and the whole text becomes the word. Only the word is lowered,
  // because the argument may be a path or an id in which case matters.
  const std::string word = base::toLower(text.substr(0, space));
  // Splits at the first blank alone: "/Attach  My.txt" gives "/attach" and " My.txt", with the
  // second blank kept. A blank at the very end gives an empty argument.
  const std::string arg = space == std::string::npos ? "" : text.substr(space + 1);
  if (const SlashCommand* command = findSlashCommand(word)) return command->run(*this, arg);
  // The word is the user's own input, so it goes through safeText before it is shown.
  viewport->addWarning(
      fmt::format("Unknown command: {}. Type /help for available commands.", safeText(word, true)));
  return {};
}

}  // namespace telvor::tui
