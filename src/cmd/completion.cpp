// The completion command, and the hidden command the build runs to write the manual page. Both
// read the finished command tree when they run, so every command registered before or after
// them is included.

#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd/command_doc.h"
#include "cmd/command_tree.h"
#include "cmd/completion_scripts.h"
#include "cmd/manpage.h"

namespace telvor::cmd {

namespace {

base::Status writeOut(const iostreams::IOStreams& io, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), io.Out) != text.size() || std::fflush(io.Out) != 0) {
    return base::fail(base::newError("could not write to standard output"));
  }
  return {};
}

}  // namespace

void newCompletionCmd(CommandTree& tree, const CommandEnv& env) {
  auto shell = std::make_shared<std::string>();
  CommandSpec spec{
      .name = "completion",
      .shortHelp = "Generate the shell completion script",
      .longHelp =
          "Print the completion script of telvor-cli for bash, zsh or fish.\n\n"
          "The package installs these scripts where the shells look for them; the command\n"
          "is for installs elsewhere. To load completions into the current shell:\n\n"
          "  bash:  source <(telvor-cli completion bash)\n"
          "  zsh:   source <(telvor-cli completion zsh)\n"
          "  fish:  telvor-cli completion fish | source",
      .examples =
          "  telvor-cli completion bash > ~/.local/share/bash-completion/completions/telvor-cli\n"
          "  telvor-cli completion fish > ~/.config/fish/completions/telvor-cli.fish"};
  CLI::App* app =
      tree.add(std::move(spec), [&tree, &io = env.io, shell](const base::Context&) -> base::Status {
        // The parser has already checked the name against the list.
        auto script = completionScript(documentTree(tree), *shell);
        return writeOut(io, script.value_or(""));
      });
  CLI::Option* shellArg = app->add_option("shell", *shell, "bash, zsh or fish")
                              ->required()
                              ->check(CLI::IsMember(completionShells()));
  tree.suggest(shellArg, completionShells());
}

void newManPageCmd(CommandTree& tree, const CommandEnv& env) {
  CLI::App* app = tree.add({.name = "manpage", .shortHelp = "Print the manual page (roff)"},
                           [&tree, &io = env.io, &build = env.build](const base::Context&) {
                             return writeOut(io, manPage(documentTree(tree), build.version));
                           });
  // Hidden: the build writes the page with it; users read the page with man.
  app->group("");
}

}  // namespace telvor::cmd
