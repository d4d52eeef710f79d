/*
 * Runs a one-shot document search from the command line and prints the result as JSON.
 * Registration binds the flags to one shared options object, parsing fills it in, and only then
 * does the handler read it. The handler checks for a configured client first, then the query and
 * the day range, so a bad value fails before any request goes out. The response then takes one of
 * two paths: the full form goes straight to stdout, while the lean form passes through the
 * overflow writer and its size limit.
 */
#include <signal.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "exitcodes/exitcodes.h"
#include "models/json.h"
#include "models/json_util.h"
#include "oneshot/search.h"
#include "oneshot/server_errors.h"
#include "overflow/writer.h"

namespace telvor::cmd {

namespace {

using exitcodes::Code;

constexpr int64_t kMaxDays = oneshot::kMaxSearchDays;

// The values start at their defaults, so a value alone can't show whether the user typed its flag.
// The option pointers answer that through count(), and must be set before the handler runs, since
// it dereferences them unchecked.
struct SearchOptions {
  std::vector<std::string> query;
  std::string source;
  int64_t days = 0;
  int64_t agentID = 0;
  bool raw = false;
  bool noQueryExpansion = false;
  int64_t maxOutput = 50000;
  CLI::Option* sourceFlag = nullptr;
  CLI::Option* daysFlag = nullptr;
  CLI::Option* agentIDFlag = nullptr;
  CLI::Option* maxOutputFlag = nullptr;
};

// Empty pieces are kept and nothing is trimmed: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    // At the last piece comma is npos, so the count is far larger than the text left and substr
    // stops at the end.
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

base::Status runSearch(const iostreams::IOStreams& io, const SearchOptions& opts,
                       const base::Context& parent) {
  auto configured = requireClient();
  if (!configured) return base::fail(configured.error());
  if (opts.query.empty()) {
    return base::fail(exitcodes::New(
        Code::BadRequest, "no query provided\n  Usage: telvor-cli search \"your query\""));
  }
  // Tells an explicit zero from no flag at all: "--days 0" is rejected below, while leaving the
  // flag out also leaves days at 0 but passes.
  const bool daysSet = opts.daysFlag->count() > 0;
  if (daysSet && opts.days <= 0) {
    return base::fail(exitcodes::New(Code::BadRequest, "--days must be a positive integer"));
  }
  if (daysSet && opts.days > kMaxDays) {
    return base::fail(
        exitcodes::Newf(Code::BadRequest, "--days cannot exceed {} (~100 years)", kMaxDays));
  }
  oneshot::searchFlags flags;
  flags.query = opts.query.front();
  if (opts.sourceFlag->count() > 0) flags.sources = splitCommas(opts.source);
  flags.days = opts.days;
  flags.daysSet = daysSet;
  flags.agentID = opts.agentID;
  flags.agentIDSet = opts.agentIDFlag->count() > 0;
  flags.defaultAgentID = configured->config.DefaultAgentID;
  flags.noQueryExpansion = opts.noQueryExpansion;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto request = oneshot::buildSearchRequest(flags, now);

  // SIGINT and SIGTERM cancel the context given to the search, so the scope has to be alive before
  // the call starts.
  base::SignalScope signals(parent, {SIGINT, SIGTERM});
  if (io.IsStdoutTTY) {
    // The notice goes to stderr, so stdout carries nothing but JSON.
    std::fputs("\x1b[2mSearching...\x1b[0m\n", io.ErrOut);
    std::fflush(io.ErrOut);
  }
  auto response = configured->client->Search(signals.context(), request);
  if (!response) return base::fail(oneshot::apiErrorToExit(response.error(), "search failed"));

  // This path returns before the writer is set up, which is why --max-output has no effect on it.
  if (opts.raw) {
    std::string text = models::dumpJson(models::toJson(*response), 2);
    if (io.IsStdoutTTY) text = models::escapeControlsForTerminal(text);
    std::fwrite(text.data(), 1, text.size(), io.Out);
    std::fputc('\n', io.Out);
    return {};
  }
  // The response is moved from here, so it must not be read after this statement.
  std::string text =
      models::dumpJson(oneshot::toJson(oneshot::toSearchOutput(std::move(*response))), 2);
  // At a terminal, documents must not be able to drive it with escape sequences; being JSON,
  // the output keeps their bidirectional controls like the rest of their text.
  if (io.IsStdoutTTY) text = base::neutralizeControls(text, {.keepBidiControls = true});
  overflow::Writer writer;
  // The limit depends on whether the flag was typed as well as on its value, so a typed 50000 can
  // be told from the default.
  writer.Limit = outputLimit(opts.maxOutputFlag->count() > 0, opts.maxOutput, io.IsStdoutTTY);
  writer.Out = io.Out;
  writer.ErrOut = io.ErrOut;
  writer.Write(text);
  writer.Finish();
  return {};
}

}  // namespace

void newSearchCmd(CommandTree& tree, const CommandEnv& env) {
  // CLI11 keeps references to these fields and writes to them during parsing, after this function
  // has returned, so they can't be locals.
  auto opts = std::make_shared<SearchOptions>();
  CommandSpec spec{
      .name = "search",
      .shortHelp = "Search company knowledge and return ranked documents",
      .longHelp =
          "Search the Telvor knowledge base and return ranked, cited documents.\n\n"
          "Results are retrieved using the full search pipeline: LLM query expansion,\n"
          "hybrid retrieval, document selection, and context expansion — the same\n"
          "search quality as the Telvor chat interface.\n\n"
          "By default, output is a lean JSON shape tuned for LLM consumers:\n"
          "{\"results\": [{title, url, source_type, content, updated_at}, ...]}.\n"
          "Results contain only documents the LLM judged relevant, ordered by relevance;\n"
          "content is the full chunk text of each. Use --raw for the full API response\n"
          "(adds per-result citation_id).\n\n"
          "When stdout is not a TTY, output is truncated to --max-output bytes and the\n"
          "full response is saved to a temp file.",
      .examples =
          "  telvor-cli search \"What is our deployment process?\"\n"
          "  telvor-cli search --source slack \"auth migration status\"\n"
          "  telvor-cli search --days 30 \"recent production incidents\"\n"
          "  telvor-cli search --agent-id 5 \"engineering roadmap\"\n"
          "  telvor-cli search --raw \"API documentation\" | jq '.results[].title'\n"
          "  telvor-cli search --no-query-expansion \"exact error message text\""};
  CLI::App* app = tree.add(std::move(spec), runWith(env.io, opts, runSearch));
  oneArgument(app, "query", opts->query, "the search query");
  // A repeated flag keeps its last value, by the root's policy: "--source slack --source
  // google_drive" searches google_drive alone, and several sources need commas.
  opts->sourceFlag = app->add_option("--source", opts->source,
                                     "Filter by source type (comma-separated: slack,google_drive)");
  opts->daysFlag = wholeNumber(
      app->add_option("--days", opts->days, "Only return results from the last N days"));
  opts->agentIDFlag =
      wholeNumber(app->add_option("--agent-id", opts->agentID, "Agent ID for scoped search"));
  app->add_flag("--raw", opts->raw, "Output full API response (adds per-result citation_id)");
  app->add_flag("--no-query-expansion", opts->noQueryExpansion,
                "Skip LLM query expansion (faster, less comprehensive)");
  opts->maxOutputFlag =
      wholeNumber(app->add_option("--max-output", opts->maxOutput,
                                  "Max bytes to print before truncating (0 to disable, "
                                  "auto-enabled for non-TTY, ignored with --raw)"));
}

}  // namespace telvor::cmd
