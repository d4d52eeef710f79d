/*
 * Registers the `chat` subcommand and runs the full-screen chat. Parsing fills a shared
 * ChatOptions; runChat then loads the configuration, applies the command line on top, picks a
 * model and hands over to the terminal program, whose status becomes the command's.
 */
#include <CLI/CLI.hpp>

#include <memory>

#include "api/client.h"
#include "cmd/command_tree.h"
#include "config/config.h"
#include "starprompt/starprompt.h"
#include "term/program.h"
#include "term/terminal.h"
#include "tui/app.h"

namespace telvor::cmd {

namespace {

struct ChatOptions {
  bool noStreamMarkdown = false;
  CLI::Option* noStreamMarkdownFlag = nullptr;
};

base::Status runChat(const ChatOptions& opts) {
  config::TelvorCliConfig cfg = config::Load();
  // Without the flag the configured value stands, since the default false would otherwise switch
  // markdown streaming on.
  if (opts.noStreamMarkdownFlag != nullptr && opts.noStreamMarkdownFlag->count() > 0) {
    cfg.features.StreamMarkdown = !opts.noStreamMarkdown;
  }
  starprompt::MaybePrompt();
  // An existing config that is not fully set up also leads to the first-run model, and no client
  // is created then.
  tui::Model model = config::ConfigExists() && cfg.IsConfigured()
                         ? tui::NewModel(cfg, api::NewClient(cfg))
                         : tui::NewFirstRunModel(cfg);
  term::LocalTerminal terminal;
  term::ProgramOptions options;
  options.altScreen = true;
  options.mouse = term::MouseMode::CellMotion;
  options.probeTerminal = true;
  term::Program program(model, terminal, options);
  return program.run();
}

}  // namespace

void newChatCmd(CommandTree& tree, const CommandEnv&) {
  // Shared with the run function below, because the parser writes into these options after this
  // function has returned.
  auto opts = std::make_shared<ChatOptions>();
  CLI::App* app = tree.add(
      {.name = "chat",
       .shortHelp = "Launch the interactive chat TUI (requires terminal)",
       .longHelp =
           "Launch the interactive terminal UI for chatting with your Telvor agent.\n"
           "On first run, an interactive setup wizard will guide you through configuration.",
       .examples = "  telvor-cli chat"},
      [opts](const base::Context&) { return runChat(*opts); });
  opts->noStreamMarkdownFlag =
      app->add_flag("--no-stream-markdown", opts->noStreamMarkdown,
                    "Disable progressive markdown rendering during streaming");
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
