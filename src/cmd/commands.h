#pragma once
// The subcommands of telvor-cli, in the order they are registered. The root alone reads this
// list: a command file knows the tree and the shared helpers, never another command.

#include "cmd/command_tree.h"

namespace telvor::cmd {

void newChatCmd(CommandTree& tree, const CommandEnv& env);
void newAskCmd(CommandTree& tree, const CommandEnv& env);
void newSearchCmd(CommandTree& tree, const CommandEnv& env);
void newAgentsCmd(CommandTree& tree, const CommandEnv& env);
void newValidateConfigCmd(CommandTree& tree, const CommandEnv& env);
void newServeCmd(CommandTree& tree, const CommandEnv& env);
void newInstallSkillCmd(CommandTree& tree, const CommandEnv& env);
void newExperimentsCmd(CommandTree& tree, const CommandEnv& env);
void newMcpCmd(CommandTree& tree, const CommandEnv& env);
// Shell completion scripts, and the hidden manual page generator the build runs.
void newCompletionCmd(CommandTree& tree, const CommandEnv& env);
void newManPageCmd(CommandTree& tree, const CommandEnv& env);
// The root's own; last, as it offers every command registered before it as a topic.
void newHelpCmd(CommandTree& tree, const CommandEnv& env);

inline constexpr NewCommandFunc kCommands[] = {
    newChatCmd,    newAskCmd,          newSearchCmd,      newAgentsCmd, newValidateConfigCmd,
    newServeCmd,   newInstallSkillCmd, newExperimentsCmd, newMcpCmd,    newCompletionCmd,
    newManPageCmd, newHelpCmd,
};

}  // namespace telvor::cmd
