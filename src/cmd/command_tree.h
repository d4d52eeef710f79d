#pragma once
// The command tree: each subcommand is registered once, with its spec (name, help texts,
// examples) and its run function. The parent's help listing, the command's own help, the manual
// page and the shell completions all read that one registration.
//
// CLI11 stays out of this header; command files include it themselves.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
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

// The values stamped into the binary when it is built.
struct BuildInfo {
  std::string version;  // "telvor-cli/0.1.1"
  std::string commit;   // the source revision; empty or "none" when it was not known
};

// What every command constructor is handed: the process's streams and the build values. Both
// outlive the tree, so run functions may hold on to them.
struct CommandEnv {
  const iostreams::IOStreams& io;
  const BuildInfo& build;
};

struct CommandSpec {
  std::string name;
  std::string shortHelp;   // one line: lists the command in its parent's help
  std::string longHelp{};  // heads the command's own help; the short help when empty
  std::string examples{};  // one example per line, indented as the help shows them
};

using RunFunc = std::function<base::Status(const base::Context&)>;

class CommandTree {
 public:
  // Makes `root` list its subcommands by their short help; construct the tree before adding any.
  explicit CommandTree(CLI::App& root);

  CLI::App& root() { return root_; }
  const CLI::App& root() const { return root_; }

  // Adds a subcommand with the persistent --debug flag; its run function is called when the
  // parser chose it.
  CLI::App* add(CommandSpec spec, RunFunc run);

  // Lets `app` take any number of positional arguments and ignore them; unknown flags are still
  // the parser's errors.
  void ignorePositionals(CLI::App* app);

  // What a parser node was registered with, or nothing (the root, an unknown node).
  const RunFunc* find(const CLI::App* app) const;
  const CommandSpec* spec(const CLI::App* app) const;

  // The values a shell offers when completing an option or argument whose values form a known
  // set (agent names, shells); the parser itself does not restrict them.
  void suggest(const CLI::Option* option, std::vector<std::string> values);
  const std::vector<std::string>* suggestions(const CLI::Option* option) const;

  bool debug = false;

 private:
  struct Command {
    const CLI::App* app;
    CommandSpec spec;
    RunFunc run;
  };

  CLI::App& root_;
  std::vector<Command> commands_;
  std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> suggestions_;
  std::vector<std::string> ignored_;
};

// The run function of a command over the process's streams and the options its parser fills.
template <typename Options>
RunFunc runWith(const iostreams::IOStreams& io, std::shared_ptr<Options> opts,
                base::Status (*run)(const iostreams::IOStreams&, const Options&,
                                    const base::Context&)) {
  return
      [&io, opts = std::move(opts), run](const base::Context& ctx) { return run(io, *opts, ctx); };
}

// The signature of every subcommand's constructor.
using NewCommandFunc = void (*)(CommandTree& tree, const CommandEnv& env);

// Writes the help of `app` itself, not that of the subcommand it parsed.
void printHelp(const CLI::App& app, std::FILE* out);

// Lets `option` take only a whole number that fits in 64 bits: decimal, or hexadecimal after
// "0x". The parser alone would read an empty value as 0 and clamp one that overflows.
CLI::Option* wholeNumber(CLI::Option* option);

// Adds the positional argument of `app` that takes one value: a second one is the parser's
// error instead of a part of the first.
CLI::Option* oneArgument(CLI::App* app, const std::string& name, std::string& value,
                         const std::string& description);
CLI::Option* oneArgument(CLI::App* app, const std::string& name, std::vector<std::string>& value,
                         const std::string& description);

}  // namespace telvor::cmd
