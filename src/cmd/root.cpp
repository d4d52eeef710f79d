#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "cmd/command.h"

namespace telvor::cmd {

std::string Version;
std::string Commit;

CLI::App* CommandTree::add(const std::string& name, const std::string& description, RunFunc run) {
  CLI::App* app = root_.add_subcommand(name, description);
  app->add_flag("--debug", debug, "run in debug mode");
  commands_.emplace_back(app, std::move(run));
  return app;
}

CLI::Option* wholeNumber(CLI::Option* option) {
  return option->check(CLI::Validator(
      [](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
          digits.remove_prefix(1);
        const bool hex =
            digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        if (hex) digits.remove_prefix(2);
        const bool wellFormed =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
              return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : std::isdigit(static_cast<unsigned char>(c)) != 0;
            });
        if (!wellFormed) return "invalid argument " + base::quote(text) + ": not a whole number";
        errno = 0;
        (void)std::strtoll(text.c_str(), nullptr, 0);
        if (errno == ERANGE)
          return "invalid argument " + base::quote(text) + ": value out of range";
        return {};
      },
      ""));
}

void CommandTree::ignorePositionals(CLI::App* app) {
  app->add_option("args", ignored_)->group("");
}

const RunFunc* CommandTree::find(const CLI::App* app) const {
  for (const auto& [node, run] : commands_) {
    if (node == app) return &run;
  }
  return nullptr;
}

void CommandTree::describe(CLI::App* app, const std::string& shortHelp, const std::string& longHelp,
                           const std::string& examples) {
  app->description(longHelp.empty() ? shortHelp : longHelp);
  if (!examples.empty()) app->footer("Examples:\n" + examples);
  shortHelps_.emplace_back(app, shortHelp);
}

const std::string* CommandTree::shortHelp(const CLI::App* app) const {
  for (const auto& [node, text] : shortHelps_) {
    if (node == app) return &text;
  }
  return nullptr;
}

void CommandTree::suggest(const CLI::Option* option, std::vector<std::string> values) {
  suggestions_.emplace_back(option, std::move(values));
}

const std::vector<std::string>* CommandTree::suggestions(const CLI::Option* option) const {
  for (const auto& [opt, values] : suggestions_) {
    if (opt == option) return &values;
  }
  return nullptr;
}

std::string fullVersion() {
  if (Commit.empty() || Commit == "none" || Commit.size() <= 7) return Version;
  return Version + " (" + Commit.substr(0, 7) + ")";
}

namespace {

// Lists each subcommand with its one-line help rather than its whole description.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const CommandTree& tree) : tree_(tree) {}
  std::string make_subcommand(const CLI::App* sub) const override {
    const std::string* text = tree_.shortHelp(sub);
    std::ostringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), text ? *text : sub->get_description(),
                             get_column_width());
    return out.str();
  }

 private:
  const CommandTree& tree_;
};

void printHelp(const CLI::App& app, std::FILE* out) {
  // Not app.help(): that hands over to the subcommand that was parsed, which for `help` itself
  // would describe `help` rather than the command asked about.
  std::fputs(
      app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
      out);
  std::fflush(out);
}

// The log-level hook that runs before every command.
void applyLogLevel(bool debug) { base::log::setLevel(debug ? base::log::Level::Debug : base::log::Level::Info); }

std::string versionFlagAsTyped(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg.starts_with("--version")) return std::string(arg);
  }
  return "--version";
}

}  // namespace

base::Status Execute(int argc, char** argv) {
  const iostreams::IOStreams io = iostreams::System();

  CLI::App root("Telvor CLI — query enterprise knowledge from the terminal or as an agent tool.",
                "telvor-cli");
  root.require_subcommand(0, 1);
  // A value flag given twice takes its last value, as shells' aliases and wrappers expect.
  root.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.footer("Use \"telvor-cli [command] --help\" for more information about a command.");
  CommandTree tree(root);
  root.formatter(std::make_shared<HelpFormatter>(tree));
  root.add_flag("--debug", tree.debug, "run in debug mode");
  bool showVersion = false;
  root.add_flag("-v,--version", showVersion, "Print client and server version information");

  newChatCmd(tree);
  newAskCmd(tree, io);
  newSearchCmd(tree, io);
  newAgentsCmd(tree, io);
  newValidateConfigCmd(tree, io);
  newServeCmd(tree);
  newInstallSkillCmd(tree, io);
  newExperimentsCmd(tree, io);
  newMcpCmd(tree);
  newCompletionCmd(tree, io);
  newManPageCmd(tree, io);

  // CLI11 has no help command of its own.
  std::vector<std::string> helpTopic;
  CLI::App* help = root.add_subcommand("help", "Help about any command");
  help->add_flag("--debug", tree.debug, "run in debug mode");
  CLI::Option* helpCommand = help->add_option("command", helpTopic, "the command to describe")
                                 ->expected(1)
                                 ->allow_extra_args(false);
  std::vector<std::string> topics;
  for (const CLI::App* sub : root.get_subcommands({})) {
    if (!sub->get_group().empty()) topics.push_back(sub->get_name());
  }
  tree.suggest(helpCommand, std::move(topics));

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* chosen = &root;
    for (CLI::App* sub : root.get_subcommands()) chosen = sub;
    printHelp(*chosen, io.Out);
    return {};
  } catch (const CLI::CallForAllHelp&) {
    printHelp(root, io.Out);
    return {};
  } catch (const CLI::ParseError& e) {
    return base::fail(base::newError(e.what()));
  }

  // The version flag belongs to the root command alone: in front of a subcommand it is as
  // unexpected as after it.
  if (showVersion && !root.get_subcommands().empty()) {
    return base::fail(base::newError("The following argument was not expected: " +
                                     versionFlagAsTyped(argc, argv)));
  }

  applyLogLevel(tree.debug);
  const base::Context ctx = base::Context::background();

  if (help->parsed()) {
    if (helpTopic.empty()) {
      printHelp(root, io.Out);
      return {};
    }
    for (CLI::App* sub : root.get_subcommands({})) {
      if (sub->get_name() == helpTopic.front()) {
        printHelp(*sub, io.Out);
        return {};
      }
    }
    std::fprintf(io.ErrOut, "Unknown help topic \"%s\".\n", helpTopic.front().c_str());
    printHelp(root, io.Out);
    return {};
  }

  for (CLI::App* sub : root.get_subcommands()) {
    if (const RunFunc* run = tree.find(sub)) return (*run)(ctx);
  }

  if (showVersion) {
    printVersion(io, ctx);
    return {};
  }
  printHelp(root, io.Out);
  return {};
}

}  // namespace telvor::cmd
