/*
 * Runs a Model Context Protocol server over the process's standard input and output. The command's
 * callback calls runMcp, which loads the configuration, builds the tools from it, hands them to
 * the server with its version and instructions, and then stays in serve until that returns. A
 * missing setup travels into the tools as a value instead of ending the command.
 */
#include <signal.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "mcp/server.h"
#include "mcp/tool_schemas.h"
#include "mcp/tools.h"

namespace telvor::cmd {

namespace {

// "0.1.1" of "telvor-cli/0.1.1": the name is told apart in the server's info.
std::string versionNumber(const std::string& version) {
  // The prefix is 11 characters long, so "telvor-cli/0.1.1" is cut to its last five. A version
  // without the prefix is returned whole.
  const std::string_view prefix = "telvor-cli/";
  return version.starts_with(prefix) ? version.substr(prefix.size()) : version;
}

base::Status runMcp(const base::Context& parent, const BuildInfo& build) {
  // Not configured is no reason to refuse to start: the tools are listed, and each call says
  // what is missing.
  auto [config, notConfigured] = requireConfig();
  // notConfigured is empty when a token is set. The factory holds its own copy of the
  // configuration and makes a client only when it is called.
  mcp::TelvorTools tools(config, notConfigured, [c = config] { return api::NewClient(c); });
  mcp::ServerOptions options;
  options.version = versionNumber(build.version);
  options.instructions = std::string(mcp::serverInstructions());
  // tools is declared before server, so it is destroyed after it.
  mcp::Server server(std::move(options), tools);
  // The scope has to exist before serve starts and last until it returns, since serve runs on the
  // scope's context and not on parent.
  base::SignalScope signals(parent, {SIGINT, SIGTERM});
  server.serve(STDIN_FILENO, STDOUT_FILENO, signals.context());
  // Success is reported however serve came to return.
  return {};
}

}  // namespace

void newMcpCmd(CommandTree& tree, const CommandEnv& env) {
  CommandSpec spec{
      .name = "mcp",
      .shortHelp = "Serve the Telvor tools to AI agents over MCP (stdio)",
      .longHelp =
          "Run a Model Context Protocol server on stdin and stdout, for AI agents and\n"
          "chat apps that start MCP servers as subprocesses. It offers three tools:\n"
          "search (ranked documents as JSON), ask (an agent's answer with citations;\n"
          "pass chat_session_id from an earlier result for a follow-up) and list_agents.\n\n"
          "Register it with an agent as the command \"telvor-cli\" with the argument \"mcp\".\n"
          "The configuration is read as for the other commands: the configuration file,\n"
          "then the environment variables TELVOR_SERVER_URL, TELVOR_PAT (personal access\n"
          "token), TELVOR_PERSONA_ID (default agent), TELVOR_API_PREFIX and\n"
          "XDG_CONFIG_HOME. Many clients start servers with only a few variables of their\n"
          "own environment (HOME and PATH, say), so pass the TELVOR_* ones in the\n"
          "server's \"env\" setting, or run telvor-cli chat once to write the file.\n\n"
          "Without a configuration the tools are still listed, and every call fails\n"
          "with the not-configured message. stdout carries protocol messages only;\n"
          "diagnostics go to stderr (--debug adds a line per request).",
      .examples =
          "  telvor-cli mcp\n"
          "  # A client's server list (JSON), e.g. .mcp.json or claude_desktop_config.json:\n"
          "  {\"mcpServers\": {\"telvor\": {\"command\": \"telvor-cli\", \"args\": [\"mcp\"],\n"
          "    \"env\": {\"TELVOR_SERVER_URL\": \"https://telvor.example.com\",\n"
          "            \"TELVOR_PAT\": \"your-personal-access-token\"}}}}\n"
          "  # Or from a coding agent's command line:\n"
          "  claude mcp add telvor -e TELVOR_PAT=... -- telvor-cli mcp"};
  // The callback keeps a reference to env.build, not a copy, so that object must still exist when
  // the command runs.
  tree.add(std::move(spec),
           [&build = env.build](const base::Context& ctx) { return runMcp(ctx, build); });
}

}  // namespace telvor::cmd
