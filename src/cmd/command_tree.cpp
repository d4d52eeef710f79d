/*
 * Keeps, beside the CLI11 parser, a record of each subcommand's node, spec and run function, and
 * looks them up again by the node's address. The help formatter reads the same records, so a
 * parent's listing shows the short help while the command itself keeps its long one. Helpers that
 * tighten how options and positional arguments are parsed complete it.
 */
#include "cmd/command_tree.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>

#include "base/text.h"

namespace telvor::cmd {

namespace {

// Lists each subcommand with its one-line help rather than its whole description.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(const CommandTree& tree) : tree_(tree) {}
  std::string make_subcommand(const CLI::App* sub) const override {
    // A node that was not added through the tree is listed by its own description.
    const CommandSpec* spec = tree_.spec(sub);
    std::ostringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             spec ? spec->shortHelp : sub->get_description(), get_column_width());
    return out.str();
  }

 private:
  // Read each time help is made, so the tree must outlive that use and stay at the same address.
  const CommandTree& tree_;
};

}  // namespace

CommandTree::CommandTree(CLI::App& root) : root_(root) {
  // Subcommands take their formatter from the root when they are added.
  root_.formatter(std::make_shared<HelpFormatter>(*this));
}

CLI::App* CommandTree::add(CommandSpec spec, RunFunc run) {
  CLI::App* app = root_.add_subcommand(spec.name, spec.shortHelp);
  // Every subcommand's flag writes to the same member, so the caller reads one value whichever
  // command was chosen.
  app->add_flag("--debug", debug, "run in debug mode");
  if (!spec.longHelp.empty()) app->description(spec.longHelp);
  // Without examples the command keeps the footer it took from the root.
  if (!spec.examples.empty()) app->footer("Examples:\n" + spec.examples);
  // Moves the spec away, so it has to come after the last use of it above.
  commands_.push_back({app, std::move(spec), std::move(run)});
  return app;
}

void CommandTree::ignorePositionals(CLI::App* app) {
  // The empty group hides this catch-all from the help and from the generated documentation.
  app->add_option("args", ignored_)->group("");
}

// The result points into a vector, so a later add() may invalidate it; the same holds for spec().
const RunFunc* CommandTree::find(const CLI::App* app) const {
  for (const auto& command : commands_) {
    if (command.app == app) return &command.run;
  }
  return nullptr;
}

const CommandSpec* CommandTree::spec(const CLI::App* app) const {
  for (const auto& command : commands_) {
    if (command.app == app) return &command.spec;
  }
  return nullptr;
}

void CommandTree::suggest(const CLI::Option* option, std::vector<std::string> values) {
  suggestions_.emplace_back(option, std::move(values));
}

const std::vector<std::string>* CommandTree::suggestions(const CLI::Option* option) const {
  // If an option was registered twice, the first set of values wins.
  for (const auto& [opt, values] : suggestions_) {
    if (opt == option) return &values;
  }
  return nullptr;
}

void printHelp(const CLI::App& app, std::FILE* out) {
  // Not app.help(): that hands over to the subcommand that was parsed, which for `help` itself
  // would describe `help` rather than the command asked about.
  std::fputs(
      app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
      out);
  std::fflush(out);
}

CLI::Option* wholeNumber(CLI::Option* option) {
  // The validator accepts by returning an empty string and rejects by returning the message. It
  // leaves the text itself unchanged.
  return option->check(CLI::Validator(
      [](std::string& text) -> std::string {
        std::string_view digits = text;
        // Just one sign is removed, so "+-5" fails the digit test below.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
          digits.remove_prefix(1);
        // At least one character must follow the prefix: a bare "0x" is not taken as hexadecimal
        // and then fails on its 'x'.
        const bool hex =
            digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
        if (hex) digits.remove_prefix(2);
        const bool wellFormed =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
              return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : std::isdigit(static_cast<unsigned char>(c)) != 0;
            });
        if (!wellFormed) return "invalid argument " + base::quote(text) + ": not a whole number";
        // strtoll does not clear errno on success, so an old ERANGE would reject a good number.
        errno = 0;
        (void)std::strtoll(text.c_str(), nullptr, 0);
        // 9223372036854775807 passes, while 9223372036854775808 does not fit and is rejected here.
        if (errno == ERANGE)
          return "invalid argument " + base::quote(text) + ": value out of range";
        return {};
      },
      ""));
}

namespace {

template <typename Value>
CLI::Option* addOneArgument(CLI::App* app, const std::string& name, Value& value,
                            const std::string& description) {
  // A vector option would otherwise go on taking values, so both limits are needed to stop it
  // after the first.
  return app->add_option(name, value, description)->expected(1)->allow_extra_args(false);
}

}  // namespace

CLI::Option* oneArgument(CLI::App* app, const std::string& name, std::string& value,
                         const std::string& description) {
  return addOneArgument(app, name, value, description);
}

// With a vector, the caller can recognise a missing argument by the vector being empty.
CLI::Option* oneArgument(CLI::App* app, const std::string& name, std::vector<std::string>& value,
                         const std::string& description) {
  return addOneArgument(app, name, value, description);
}

}  // namespace telvor::cmd
