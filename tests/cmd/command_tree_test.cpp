// A command registered once: its parent's help lists it by the short help, its own help opens
// with the long help and ends with the examples, and the description the manual page and the
// completions are made from carries the same three texts.

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "cmd/command_doc.h"
#include "cmd/command_tree.h"

namespace telvor::cmd {
namespace {

// Renders the help through the app's own formatter, so no command line has to be parsed.
std::string helpOf(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

// root is declared before tree because tree is built from it, and members are initialised in that
// order.
class Tree : public ::testing::Test {
 protected:
  Tree() { root.footer("Root footer."); }
  CLI::App root{"The root's description.", "tool"};
  CommandTree tree{root};
};

TEST_F(Tree, OneSpecFeedsTheListingTheHelpAndTheDescription) {
  int runs = 0;
  CLI::App* app = tree.add({.name = "fetch",
                            .shortHelp = "Fetch a thing",
                            .longHelp = "Fetch a thing from far away,\nslowly.",
                            .examples = "  tool fetch a\n  tool fetch b"},
                           [&runs](const base::Context&) -> base::Status {
                             ++runs;
                             return {};
                           });

  const std::string listing = helpOf(root);
  // The padding is part of the match, so a different column width for names fails here too.
  EXPECT_NE(listing.find("  fetch                       Fetch a thing\n"), std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("far away"), std::string::npos) << listing;

  const std::string own = helpOf(*app);
  EXPECT_TRUE(own.starts_with("Fetch a thing from far away,\nslowly.\n")) << own;
  // The help ends right after the examples, so the root's footer must not follow them. A command
  // without examples does end with that footer.
  EXPECT_TRUE(own.ends_with("Examples:\n  tool fetch a\n  tool fetch b\n")) << own;
  // The spec names no options, so --debug has to come from the tree.
  EXPECT_NE(own.find("--debug"), std::string::npos) << own;

  const CommandDoc doc = documentTree(tree);
  ASSERT_EQ(doc.commands.size(), 1u);
  EXPECT_EQ(doc.shortHelp, "The root's description.");
  EXPECT_EQ(doc.footer, "Root footer.");
  EXPECT_EQ(doc.commands[0].shortHelp, "Fetch a thing");
  EXPECT_EQ(doc.commands[0].longHelp, "Fetch a thing from far away,\nslowly.");
  EXPECT_EQ(doc.commands[0].examples, "  tool fetch a\n  tool fetch b");
  EXPECT_EQ(doc.commands[0].footer, "");

  // The callback is looked up by the address of the App that add() returned. The root never went
  // through add(), so looking it up gives null.
  const RunFunc* run = tree.find(app);
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE((*run)(base::Context::background()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(tree.find(&root), nullptr);
}

TEST_F(Tree, AShortHelpAloneHeadsTheCommandsHelpAboveTheRootsFooter) {
  CLI::App* app = tree.add({.name = "list", .shortHelp = "List the things"},
                           [](const base::Context&) -> base::Status { return {}; });
  const std::string own = helpOf(*app);
  EXPECT_TRUE(own.starts_with("List the things\n")) << own;
  EXPECT_TRUE(own.ends_with("Root footer.\n")) << own;
  EXPECT_EQ(own.find("Examples:"), std::string::npos) << own;

  const CommandDoc doc = documentTree(tree);
  ASSERT_EQ(doc.commands.size(), 1u);
  EXPECT_EQ(doc.commands[0].shortHelp, "List the things");
  // Without a long help, the description repeats the short one, so its readers get a filled text
  // in both fields.
  EXPECT_EQ(doc.commands[0].longHelp, "List the things");
  EXPECT_EQ(doc.commands[0].examples, "");
}

}  // namespace
}  // namespace telvor::cmd
