/*
 * Describes the experimental features and renders them as text for the user. ExperimentsText
 * formats whatever Experiments returns, so a new entry there shows up in the listing by itself.
 */
#include "config/experiments.h"

#include <fmt/format.h>

namespace telvor::config {

std::vector<Experiment> Experiments(const Features& features) {
  return {Experiment{
      .Name = "Stream Markdown",
      .Flag = "--no-stream-markdown",
      .EnvVar = "TELVOR_STREAM_MARKDOWN",
      .ConfigKey = "features.stream_markdown",
      .Enabled = features.StreamMarkdownEnabled(),
      .Description = "Render markdown progressively as the response streams in (enabled by default)",
  }};
}

std::string ExperimentsText(const Features& features) {
  std::string out = "Experimental Features\n\n";
  for (const auto& e : Experiments(features)) {
    // Names are padded to 20 columns to line up the state.
    out += fmt::format("  {:<20} [{}]\n", e.Name, e.Enabled ? "on" : "off");
    out += fmt::format("    {}\n", e.Description);
    out += fmt::format("    flag: {}  env: {}  config: {}\n\n", e.Flag, e.EnvVar, e.ConfigKey);
  }
  out += "Toggle via CLI flag, environment variable, or config file.\n";
  out += "Example: telvor-cli chat --no-stream-markdown";
  return out;
}

}  // namespace telvor::config
