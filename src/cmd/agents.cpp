/*
 * Adds the agents command, which prints the server's agents as an aligned table or as JSON.
 * newAgentsCmd ties the flag and a handler to the command tree; the handler calls runAgents, which
 * gets a client, fetches the list and then writes one of the two forms. A failure to get the
 * client or the list returns as an error before anything is printed.
 */
#include <CLI/CLI.hpp>

#include <cstdio>

#include "base/text.h"
#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "models/json.h"
#include "models/json_util.h"
#include "oneshot/server_errors.h"

namespace telvor::cmd {

namespace {

constexpr std::size_t kMaxDescription = 60;

// Characters for alignment: each UTF-8 code point (or stray byte) counts as one.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so "é" adds one.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Rows of cells, every column but the last padded to its widest cell plus two spaces.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Writing i + 1 < size rather than i < size - 1 keeps an empty row from wrapping around.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], characters(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // widths[i] is the widest cell of the column, so the subtraction cannot go below two. With
      // "ID" as the widest, "7" gets 2 + 2 - 1 = 3 spaces.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - characters(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string shortDescription(const std::string& description) {
  if (description.size() <= kMaxDescription) return description;
  // The dots count towards the limit: of 61 bytes the first 57 stay, and the result is 60 long.
  return description.substr(0, kMaxDescription - 3) + "...";
}

base::Status runAgents(const iostreams::IOStreams& io, bool json, const base::Context& ctx) {
  auto configured = requireClient();
  if (!configured) return base::fail(configured.error());
  auto agents = configured->client->ListAgents(ctx);
  if (!agents) return base::fail(oneshot::apiErrorToExit(agents.error(), "failed to list agents"));

  if (json) {
    // An empty list prints as null, not [], so consumers have to accept both null and an array.
    std::string text = agents->empty() ? "null" : models::dumpJson(models::toJson(*agents), 2);
    if (io.IsStdoutTTY) text = models::escapeControlsForTerminal(text);
    std::fprintf(io.Out, "%s\n", text.c_str());
    return {};
  }
  if (agents->empty()) {
    std::fputs("No agents available.\n", io.Out);
    return {};
  }
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "DESCRIPTION"}};
  for (const auto& a : *agents) {
    rows.push_back({std::to_string(a.ID), a.Name, shortDescription(a.Description)});
  }
  std::string table = alignColumns(rows);
  // Only a terminal gets the cleaned text; a pipe or file receives the names as they came. The
  // default options keep the newlines that separate the rows.
  if (io.IsStdoutTTY) table = base::neutralizeControls(table);
  std::fwrite(table.data(), 1, table.size(), io.Out);
  return {};
}

}  // namespace

void newAgentsCmd(CommandTree& tree, const CommandEnv& env) {
  // The parser writes the flag through a reference after this function has returned, so the bool
  // lives on the heap and the handler's copy of the pointer keeps it alive. The handler holds io
  // by reference, so that object must outlive the command tree's use of it.
  auto json = std::make_shared<bool>(false);
  CLI::App* app = tree.add(
      {.name = "agents",
       .shortHelp = "List available agents (ID, name, description)",
       .longHelp = "List all visible agents configured on the Telvor server.\n\n"
                   "By default, output is a human-readable table with ID, name, and description.\n"
                   "Use --json for machine-readable output.",
       .examples = "  telvor-cli agents\n"
                   "  telvor-cli agents --json\n"
                   "  telvor-cli agents --json | jq '.[].name'"},
      [&io = env.io, json](const base::Context& ctx) { return runAgents(io, *json, ctx); });
  app->add_flag("--json", *json, "Output agents as JSON");
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
