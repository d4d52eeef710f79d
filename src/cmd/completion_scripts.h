#pragma once
// Shell completion scripts for bash, zsh and fish, generated from the description of the command
// tree: the commands, each command's flags and the known values of flags and arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command_doc.h"

namespace telvor::cmd {

// The shells a script can be generated for, in the order the help names them.
const std::vector<std::string>& completionShells();

// The script for `shell` ("bash", "zsh" or "fish"); nothing for any other name.
std::optional<std::string> completionScript(const CommandDoc& root, std::string_view shell);

std::string bashCompletion(const CommandDoc& root);
std::string zshCompletion(const CommandDoc& root);
std::string fishCompletion(const CommandDoc& root);

}  // namespace telvor::cmd
