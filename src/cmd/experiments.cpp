/*
 * Registers a command that loads the configuration when run and prints the text made from its
 * features; the handler keeps io by reference, so io must outlive the tree.
 */
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd/command.h"
#include "config/config.h"
#include "config/experiments.h"

namespace telvor::cmd {

void newExperimentsCmd(CommandTree& tree, const iostreams::IOStreams& io) {
  CLI::App* app = tree.add("experiments", "List experimental features and their status",
           [&io](const base::Context&) -> base::Status {
             const auto config = config::Load();
             std::fprintf(io.Out, "%s\n", config::ExperimentsText(config.features).c_str());
             return {};
           });
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
