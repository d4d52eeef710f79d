// The help command: CLI11 has none of its own. It prints the same help as the command's --help.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cmd/command_tree.h"

namespace telvor::cmd {

namespace {

base::Status runHelp(const CLI::App& root, const std::vector<std::string>& topic,
                     const iostreams::IOStreams& io) {
  if (topic.empty()) {
    printHelp(root, io.Out);
    return {};
  }
  // Hidden commands have their help too.
  for (const CLI::App* sub : root.get_subcommands({})) {
    if (sub->get_name() == topic.front()) {
      printHelp(*sub, io.Out);
      return {};
    }
  }
  std::fprintf(io.ErrOut, "Unknown help topic \"%s\".\n", topic.front().c_str());
  printHelp(root, io.Out);
  return {};
}

}  // namespace

void newHelpCmd(CommandTree& tree, const CommandEnv& env) {
  auto topic = std::make_shared<std::vector<std::string>>();
  const CLI::App& root = tree.root();
  CLI::App* app = tree.add(
      {.name = "help", .shortHelp = "Help about any command"},
      [&root, topic, &io = env.io](const base::Context&) { return runHelp(root, *topic, io); });
  CLI::Option* command = app->add_option("command", *topic, "the command to describe")
                             ->expected(1)
                             ->allow_extra_args(false);
  // The commands the help lists, itself included.
  std::vector<std::string> topics;
  for (const CLI::App* sub : tree.root().get_subcommands({})) {
    if (!sub->get_group().empty()) topics.push_back(sub->get_name());
  }
  tree.suggest(command, std::move(topics));
}

}  // namespace telvor::cmd
