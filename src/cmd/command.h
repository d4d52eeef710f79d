#pragma once
// The command tree: each subcommand registers its parser node and its run function here.
//
// CLI11 stays out of this header; command files include it themselves.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "iostreams/iostreams.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace telvor::cmd {

// Lets `option` take only a whole number that fits in 64 bits: decimal, or hexadecimal after
// "0x". The parser alone would read an empty value as 0 and clamp one that overflows.
CLI::Option* wholeNumber(CLI::Option* option);

// Set by the entry point before anything else runs.
extern std::string Version;
extern std::string Commit;

using RunFunc = std::function<base::Status(const base::Context&)>;

class CommandTree {
 public:
  explicit CommandTree(CLI::App& root) : root_(root) {}

  CLI::App& root() { return root_; }
  const CLI::App& root() const { return root_; }

  // Adds a subcommand with the persistent --debug flag; its run function is called when the
  // parser chose it.
  CLI::App* add(const std::string& name, const std::string& description, RunFunc run);

  // Lets `app` take any number of positional arguments and ignore them; unknown flags are still
  // the parser's errors.
  void ignorePositionals(CLI::App* app);

  // The run function of a parser node, or nothing.
  const RunFunc* find(const CLI::App* app) const;

  // Help texts: the short one lists the command in its parent's help, the long one (or the
  // short one when there is none) heads its own help, followed by the examples.
  void describe(CLI::App* app, const std::string& shortHelp, const std::string& longHelp,
                const std::string& examples);
  const std::string* shortHelp(const CLI::App* app) const;

  // The values a shell offers when completing an option or argument whose values form a known
  // set (agent names, shells); the parser itself does not restrict them.
  void suggest(const CLI::Option* option, std::vector<std::string> values);
  const std::vector<std::string>* suggestions(const CLI::Option* option) const;

  bool debug = false;

 private:
  CLI::App& root_;
  std::vector<std::pair<const CLI::App*, RunFunc>> commands_;
  std::vector<std::pair<const CLI::App*, std::string>> shortHelps_;
  std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> suggestions_;
  std::vector<std::string> ignored_;
};

// Builds the command tree and runs the parser over the process arguments.
base::Status Execute(int argc, char** argv);

// The client version line's text: the version, plus the short revision when there is one.
std::string fullVersion();

// Writes the client and server version report; never fails.
void printVersion(const iostreams::IOStreams& io, const base::Context& ctx);

// Server text as it may be shown: at a terminal it must not be able to drive it, while a pipe
// gets the bytes the server sent.
std::string shownServerText(std::string_view text, bool atTerminal);

// Logs the upgrade warning when the server's version parses and is below the supported minimum.
void warnIfBelowMinimum(std::string_view serverVersion);

// Subcommand constructors, in registration order.
void newChatCmd(CommandTree& tree);
void newAskCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newSearchCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newAgentsCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newValidateConfigCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newServeCmd(CommandTree& tree);
void newInstallSkillCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newExperimentsCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newMcpCmd(CommandTree& tree);
// Shell completion scripts, and the hidden manual page generator the build runs.
void newCompletionCmd(CommandTree& tree, const iostreams::IOStreams& io);
void newManPageCmd(CommandTree& tree, const iostreams::IOStreams& io);

}  // namespace telvor::cmd
