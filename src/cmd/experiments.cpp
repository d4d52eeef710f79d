#include <CLI/CLI.hpp>

#include <cstdio>

#include "cmd/command.h"
#include "config/config.h"
#include "config/experiments.h"

namespace telvor::cmd {

void newExperimentsCmd(CommandTree& tree, const iostreams::IOStreams& io) {
  tree.add("experiments", "List experimental features and their status",
           [&io](const base::Context&) -> base::Status {
             const auto config = config::Load();
             std::fprintf(io.Out, "%s\n", config::ExperimentsText(config.features).c_str());
             return {};
           });
}

}  // namespace telvor::cmd
