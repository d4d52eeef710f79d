#pragma once
// The root command: builds the whole command tree and runs the parser over the process
// arguments. The entry point prints the error that comes back and exits with its code.

#include "base/error.h"
#include "cmd/command_tree.h"

namespace telvor::cmd {

base::Status Execute(int argc, char** argv, const BuildInfo& build);

}  // namespace telvor::cmd
