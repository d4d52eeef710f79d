/*
 * Builds the client's version text, reports client and server versions, and warns about a server
 * that is too old. The report writes the client line first because it needs neither configuration
 * nor network, then asks the server. Whatever stops that second half becomes an "unknown" line
 * with its reason, so the caller has no error to handle. The version text received is both
 * displayed and handed on unchanged to the minimum check.
 */
#include "cmd/version_report.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "api/client.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/common.h"
#include "config/config.h"
#include "version/version.h"

namespace telvor::cmd {

std::string fullVersion(const BuildInfo& build) {
  const std::string& commit = build.commit;
  // Only a commit longer than seven characters is shortened and added: version 1.2.0 with commit
  // abcdef123456 gives "1.2.0 (abcdef1)". An empty commit, the word none or anything up to seven
  // characters leaves the plain version.
  if (commit.empty() || commit == "none" || commit.size() <= 7) return build.version;
  return build.version + " (" + commit.substr(0, 7) + ")";
}

void warnIfBelowMinimum(std::string_view serverVersion) {
  const auto parsed = version::Parse(serverVersion);
  const auto minimum = version::MinServer();
  // A version that does not parse, such as a development label, ends here without a warning
  // because there is nothing to compare. A server exactly at the minimum is not below it and
  // passes too.
  if (!parsed || !version::LessThan(*parsed, minimum)) return;
  // The terminal test is made on stderr, where the warning goes, since stdout may be piped while
  // stderr is still a terminal, or the other way round.
  base::log::warn(fmt::format("Server version {} is below minimum required {}.{}, please upgrade",
                              shownServerText(serverVersion, ::isatty(STDERR_FILENO) == 1),
                              minimum.Major, minimum.Minor));
}

void printVersion(const iostreams::IOStreams& io, const base::Context& ctx,
                  const BuildInfo& build) {
  std::fprintf(io.Out, "Client version: %s\n", fullVersion(build).c_str());
  // What follows may log to the other stream: keep the order when both go to one place.
  std::fflush(io.Out);
  // Loading directly, rather than through requireConfig as validate-config does, lets a missing
  // token become a line of the report instead of an error.
  const auto config = config::Load();
  if (!config.IsConfigured()) {
    std::fputs("Server version: unknown (not configured)\n", io.Out);
    return;
  }
  auto client = api::NewClient(config);
  auto [versionCtx, cancel] = base::withTimeout(ctx, std::chrono::seconds(5));
  base::log::debug("fetching backend version");
  auto serverVersion = client->GetBackendVersion(versionCtx);
  cancel();
  // Every error of the request, a timeout included, prints the same line; the actual cause is
  // found only in the debug log.
  if (!serverVersion) {
    base::log::debug("could not fetch backend version",
                     {{"error", serverVersion.error().message()}});
    std::fputs("Server version: unknown (could not reach server)\n", io.Out);
    return;
  }
  if (serverVersion->empty()) {
    std::fputs("Server version: unknown (empty response)\n", io.Out);
    return;
  }
  fmt::print(io.Out, "Server version: {}\n", shownServerText(*serverVersion, io.IsStdoutTTY));
  // Flushed before the check so that the server line comes ahead of a possible warning when both
  // streams go to one place.
  std::fflush(io.Out);
  warnIfBelowMinimum(*serverVersion);
}

}  // namespace telvor::cmd
