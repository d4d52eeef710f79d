// Markdown rendering of a long agent reply (target: a 100 KB reply at width 80 in <= 10 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "tui/markdown.h"

namespace {

// A reply of about `bytes` bytes mixing what agents write: headings, paragraphs with emphasis,
// links and code spans, nested lists, fenced code, tables and quotes.
std::string makeReply(std::size_t bytes) {
  // The text ends in a blank line, so the closing paragraph of one copy does not run into the
  // heading of the next when copies are joined.
  std::string section =
      "## Findings for the billing incident\n\n"
      "The **billing service** failed over at 14:02 UTC after the `ledger` database reached its "
      "connection limit. The [runbook](https://wiki.example.com/billing/runbook) describes the "
      "manual steps; see also https://status.example.com for the public notice. *Two* teams "
      "were paged and ~~the old alert~~ fired late.\n\n"
      "1. Raise the pool size:\n"
      "   ```yaml\n"
      "   pool:\n"
      "     max_connections: 200\n"
      "     idle_timeout: 30s\n"
      "   ```\n"
      "2. Restart the workers one at a time with `kubectl rollout restart deploy/billing`.\n"
      "3. Verify:\n"
      "   - latency p99 under 300 ms\n"
      "   - error rate under 0.1% for fifteen minutes, measured on the dashboards\n\n"
      "> **Note:** deployments are frozen on Fridays after 15:00 UTC. Ask in #billing-ops if you "
      "need an exception to this rule.\n\n"
      "| Environment | Replicas | Region | Notes |\n"
      "|:--|--:|:-:|--|\n"
      "| staging | 2 | eu-west-1 | Used for load tests before every release, reset nightly |\n"
      "| production | 12 | eu-west-1, us-east-1 | Autoscaled between 12 and 40 replicas |\n\n"
      "Sources: [1] Billing runbook, [2] Incident 4711 timeline, [3] Capacity plan 2026.\n\n";
  // Only whole sections are added, so no fence or table is cut in half. The result is at least
  // `bytes` long and over by less than one section; 0 gives an empty string.
  std::string out;
  while (out.size() < bytes) out += section;
  return out;
}

void BM_RenderReply100KB(benchmark::State& state) {
  const std::string reply = makeReply(100 * 1024);
  auto renderer = telvor::tui::newMarkdownRenderer(80);
  for (auto _ : state) {
    std::string out = renderer->render(reply);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_RenderReply100KB)->Unit(benchmark::kMillisecond);

// The same reply with emoji in every section, measured by a terminal's own cluster widths and
// drawn in the light style with ASCII glyphs: the cost of a program that learnt its terminal.
void BM_RenderReply100KBMeasured(benchmark::State& state) {
  std::string reply;
  const std::string section =
      makeReply(1) + "| sign | meaning |\n|---|---|\n| 👍🏽 | ok |\n| ⚠️ | no |\n\n";
  while (reply.size() < 100 * 1024) reply += section;
  const telvor::style::ClusterWidth drawn = [](std::string_view cluster, int counted) {
    return cluster == "👍🏽" ? 4 : counted;
  };
  auto renderer = telvor::tui::newMarkdownRenderer(
      80, telvor::tui::withNarrowGlyphs(telvor::tui::lightMarkdownStyle()), drawn);
  for (auto _ : state) {
    std::string out = renderer->render(reply);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_RenderReply100KBMeasured)->Unit(benchmark::kMillisecond);

void BM_RenderShortReply(benchmark::State& state) {
  const std::string reply = makeReply(1);
  auto renderer = telvor::tui::newMarkdownRenderer(80);
  for (auto _ : state) {
    std::string out = renderer->render(reply);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderShortReply)->Unit(benchmark::kMicrosecond);

}  // namespace
