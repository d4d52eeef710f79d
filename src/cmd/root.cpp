#include "cmd/root.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cmd/commands.h"
#include "cmd/version_report.h"

namespace telvor::cmd {

namespace {

// The log-level hook that runs before every command.
void applyLogLevel(bool debug) {
  base::log::setLevel(debug ? base::log::Level::Debug : base::log::Level::Info);
}

// Finds the flag for the error message in the user's own spelling, such as "--version=true"; a
// form it does not match, such as -v bundled with other short flags, is reported as "--version".
std::string versionFlagAsTyped(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg.starts_with("--version")) return std::string(arg);
  }
  return "--version";
}

// CLI11 has no help command of its own; this one prints the same help as the command's --help.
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

// Parses the arguments; a help request is answered here. Nothing when a command is to run.
std::optional<base::Status> parse(CLI::App& root, int argc, char** argv, std::FILE* out) {
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* chosen = &root;
    for (CLI::App* sub : root.get_subcommands()) chosen = sub;
    printHelp(*chosen, out);
    return base::Status{};
  } catch (const CLI::CallForAllHelp&) {
    printHelp(root, out);
    return base::Status{};
  } catch (const CLI::ParseError& e) {
    return base::fail(base::newError(e.what()));
  }
  return std::nullopt;
}

}  // namespace

void newHelpCmd(CommandTree& tree, const CommandEnv& env) {
  auto topic = std::make_shared<std::vector<std::string>>();
  const CLI::App& root = tree.root();
  CLI::App* app = tree.add(
      {.name = "help", .shortHelp = "Help about any command"},
      [&root, topic, &io = env.io](const base::Context&) { return runHelp(root, *topic, io); });
  CLI::Option* command = oneArgument(app, "command", *topic, "the command to describe");
  // The commands the help lists, itself included.
  std::vector<std::string> topics;
  for (const CLI::App* sub : tree.root().get_subcommands({})) {
    if (!sub->get_group().empty()) topics.push_back(sub->get_name());
  }
  tree.suggest(command, std::move(topics));
}

base::Status Execute(int argc, char** argv, const BuildInfo& build) {
  const iostreams::IOStreams io = iostreams::System();

  CLI::App root("Telvor CLI — query enterprise knowledge from the terminal or as an agent tool.",
                "telvor-cli");
  // Subcommands copy these settings from the root when they are added.
  root.require_subcommand(0, 1);
  // A value flag given twice takes its last value, as shells' aliases and wrappers expect.
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.footer("Use \"telvor-cli [command] --help\" for more information about a command.");
  CommandTree tree(root);
  root.add_flag("--debug", tree.debug, "run in debug mode");
  bool showVersion = false;
  root.add_flag("-v,--version", showVersion, "Print client and server version information");

  const CommandEnv env{io, build};
  for (const NewCommandFunc newCommand : kCommands) newCommand(tree, env);

  if (auto answered = parse(root, argc, argv, io.Out)) return *answered;

  // The version flag belongs to the root command alone: in front of a subcommand it is as
  // unexpected as after it.
  if (showVersion && !root.get_subcommands().empty()) {
    return base::fail(base::newError("The following argument was not expected: " +
                                     versionFlagAsTyped(argc, argv)));
  }

  applyLogLevel(tree.debug);
  const base::Context ctx = base::Context::background();
  for (CLI::App* sub : root.get_subcommands()) {
    if (const RunFunc* run = tree.find(sub)) return (*run)(ctx);
  }
  if (showVersion) {
    printVersion(io, ctx, build);
    return {};
  }
  printHelp(root, io.Out);
  return {};
}

}  // namespace telvor::cmd
