#pragma once
// A plain description of the command tree (commands, flags, arguments, help texts) that the shell
// completion scripts and the manual page are generated from, so that neither can drift from the
// parser's own help.

#include <string>
#include <vector>

namespace telvor::cmd {

class CommandTree;

struct FlagDoc {
  std::string longName;   // without the leading "--"; may be empty
  std::string shortName;  // one character without the "-"; may be empty
  std::string help;
  bool takesValue = false;
  std::string valueName;            // the parser's type name of the value ("INT", "TEXT")
  std::vector<std::string> values;  // the known set of values, when there is one
};

struct ArgDoc {
  std::string name;
  std::string help;
  std::vector<std::string> values;  // the known set of values, when there is one
};

struct CommandDoc {
  std::string name;
  std::string shortHelp;
  std::string longHelp;
  std::string examples;  // one example per line, indented as in the help
  std::string footer;    // any other text below the help
  std::vector<FlagDoc> flags;
  std::vector<ArgDoc> args;
  std::vector<CommandDoc> commands;
};

// The visible part of the tree rooted at `tree.root()`: hidden commands, flags and arguments are
// left out, as they are in the help.
CommandDoc documentTree(const CommandTree& tree);

// The "--name" or "-n" spellings of a flag, long first.
std::vector<std::string> flagSpellings(const FlagDoc& flag);

}  // namespace telvor::cmd
