/*
 * Walks the parser's nodes from the root down and copies what the help shows into plain CommandDoc
 * values. Names, flags and arguments come from the parser; short help, examples and suggested
 * values come from what was registered in the CommandTree.
 */
#include "cmd/command_doc.h"

#include <CLI/CLI.hpp>

#include "cmd/command_tree.h"

namespace telvor::cmd {

namespace {

std::vector<std::string> suggestedValues(const CommandTree& tree, const CLI::Option* option) {
  const std::vector<std::string>* values = tree.suggestions(option);
  return values ? *values : std::vector<std::string>{};
}

CommandDoc documentApp(const CommandTree& tree, const CLI::App& app) {
  CommandDoc doc;
  doc.name = app.get_name();
  doc.longHelp = app.get_description();
  // The root is no registered command: its description serves as both.
  const CommandSpec* spec = tree.spec(&app);
  doc.shortHelp = spec ? spec->shortHelp : doc.longHelp;
  if (spec) doc.examples = spec->examples;
  // The help puts the examples where the footer goes.
  if (doc.examples.empty()) doc.footer = app.get_footer();

  for (const CLI::Option* opt : app.get_options()) {
    // The parser hides an option by giving it no group.
    if (opt->get_group().empty()) continue;
    // An option that has both a dashed and a positional name is documented as a flag.
    if (opt->nonpositional()) {
      FlagDoc flag;
      // Further aliases are dropped: `-q,--quiet` gives "quiet" here and "q" below.
      if (!opt->get_lnames().empty()) flag.longName = opt->get_lnames().front();
      if (!opt->get_snames().empty()) flag.shortName = opt->get_snames().front();
      flag.help = opt->get_description();
      // A plain switch such as --debug expects no value, so its maximum is 0 and it gets no value
      // name.
      flag.takesValue = opt->get_expected_max() != 0;
      if (flag.takesValue) flag.valueName = opt->get_type_name();
      flag.values = suggestedValues(tree, opt);
      doc.flags.push_back(std::move(flag));
    } else {
      doc.args.push_back({opt->get_name(true), opt->get_description(), suggestedValues(tree, opt)});
    }
  }

  // The empty filter selects the overload that returns the registered subcommands; without an
  // argument the call would return those that were parsed.
  for (const CLI::App* sub : app.get_subcommands({})) {
    // Skipping a hidden command leaves out its whole subtree.
    if (sub->get_group().empty()) continue;
    doc.commands.push_back(documentApp(tree, *sub));
  }
  return doc;
}

}  // namespace

CommandDoc documentTree(const CommandTree& tree) {
  return documentApp(tree, tree.root());
}

std::vector<std::string> flagSpellings(const FlagDoc& flag) {
  std::vector<std::string> spellings;
  if (!flag.longName.empty()) spellings.push_back("--" + flag.longName);
  if (!flag.shortName.empty()) spellings.push_back("-" + flag.shortName);
  return spellings;
}

}  // namespace telvor::cmd
