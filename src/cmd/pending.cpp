// Commands whose implementation has not landed yet. Each says so plainly and fails, so nobody
// mistakes it for a working command.

#include <CLI/CLI.hpp>

#include "cmd/command.h"
#include "exitcodes/exitcodes.h"

namespace telvor::cmd {

namespace {

void addPending(CommandTree& tree, const std::string& name, const std::string& description) {
  CLI::App* app = tree.add(name, description, [name](const base::Context&) -> base::Status {
    return base::fail(exitcodes::Newf(exitcodes::Code::General,
                                      "the {} command is not available in this build yet", name));
  });
  app->allow_extras();
}

}  // namespace

void newServeCmd(CommandTree& tree) { addPending(tree, "serve", "Serve the chat interface over SSH"); }

}  // namespace telvor::cmd
