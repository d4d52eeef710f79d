#pragma once
// The chat's slash commands, in one table: what the input line's menu lists, what /help tells,
// what Tab and Enter complete, and what each command does. A new command is one row here.
//
// The table is written once, before any chat starts, and only read afterwards: every chat of the
// process (one per SSH session too) shares it without a lock.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "term/msg.h"

namespace telvor::tui {

class Model;

struct SlashCommand {
  std::string_view name;  // what the user types, "/attach"
  // What the command expects after a blank, "<path>"; shown by /help after the name. A command
  // with a hint is completed with a trailing blank, to leave room for it.
  std::string_view argumentHint;
  std::string_view menuText;  // the menu's short description
  std::string_view helpText;  // the longer line of /help
  // Other words that run the same command; the menu and /help list only `name`.
  std::span<const std::string_view> aliases;
  // Runs the command on the chat; `argument` is everything after the first blank, as typed.
  term::Cmd (*run)(Model& chat, const std::string& argument);
};

// Every command, in the menu's and /help's order.
std::span<const SlashCommand> slashCommandTable();
// The row whose name or alias is `word` (already in lower case), or null.
const SlashCommand* findSlashCommand(std::string_view word);

// A row of the input line's menu.
struct slashCommand {
  std::string command;
  std::string description;
};

// The menu's rows, in table order.
const std::vector<slashCommand>& slashCommands();
// Commands that take an argument: completing one keeps a trailing blank ("/attach").
const std::set<std::string>& commandsWithArgument();

// The /help text: the commands, then the keyboard shortcuts.
const std::string& helpText();

}  // namespace telvor::tui
