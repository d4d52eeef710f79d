/*
 * Registers a command that prints the feature status text for the configuration in effect.
 */
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd/command_tree.h"
#include "config/config.h"
#include "config/experiments.h"

namespace telvor::cmd {

void newExperimentsCmd(CommandTree& tree, const CommandEnv& env) {
  CLI::App* app =
      tree.add({.name = "experiments", .shortHelp = "List experimental features and their status"},
               [&io = env.io](const base::Context&) -> base::Status {
                 // Loaded when the command runs, not at registration, and without requireConfig,
                 // so a missing token does not stop the listing.
                 const auto config = config::Load();
                 std::fprintf(io.Out, "%s\n", config::ExperimentsText(config.features).c_str());
                 return {};
               });
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
