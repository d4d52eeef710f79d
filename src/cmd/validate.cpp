/*
 * Checks the setup in stages, each resting on the one before: a usable configuration, then an
 * authenticated connection, then the server's version. A failure in the first two ends the command
 * with an error, while trouble with the version is only logged at debug level and still counts as
 * success. Finished lines are flushed before the next network step, so the output shows how far
 * the check got. The command registered at the end runs these stages with the streams taken from
 * its environment.
 */
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "base/log.h"
#include "cmd/command_tree.h"
#include "cmd/common.h"
#include "cmd/version_report.h"
#include "oneshot/server_errors.h"

namespace telvor::cmd {

namespace {

base::Status runValidate(const iostreams::IOStreams& io, const base::Context& ctx) {
  auto [config, notConfigured] = requireConfig();
  if (notConfigured) return base::fail(*notConfigured);
  // This asks only whether the file exists, so the path is shown even when environment variables
  // override some of the values in it.
  if (config::ConfigExists()) {
    std::fprintf(io.Out, "Config:  %s\n", config::ConfigFilePath().c_str());
  } else {
    std::fputs("Config:  environment variables\n", io.Out);
  }
  std::fprintf(io.Out, "Server:  %s\n", config.ServerURL.c_str());
  // A piped stdout is buffered; without the flush these lines would appear only after the
  // connection test, or after an error written to another stream.
  std::fflush(io.Out);

  auto client = api::NewClient(config);
  if (auto failed = client->TestConnection(ctx))
    return base::fail(oneshot::apiErrorToExit(*failed, "connection check failed"));
  std::fputs("Status:  connected and authenticated\n", io.Out);
  std::fflush(io.Out);

  // The connection is already proven here, so the extra version request gets at most five seconds.
  // The result is held in serverVersion before cancel() ends the derived context.
  auto [versionCtx, cancel] = base::withTimeout(ctx, std::chrono::seconds(5));
  auto serverVersion = client->GetBackendVersion(versionCtx);
  cancel();
  // Returning an empty status keeps the exit code at success: the output then simply has no
  // Version line.
  if (!serverVersion) {
    base::log::debug("could not fetch backend version",
                     {{"error", serverVersion.error().message()}});
    return {};
  }
  if (serverVersion->empty()) {
    base::log::debug("server returned empty version string");
    return {};
  }
  fmt::print(io.Out, "Version: {}\n", shownServerText(*serverVersion, io.IsStdoutTTY));
  std::fflush(io.Out);
  // The comparison gets the text as the server sent it, not the form prepared for display, and its
  // outcome does not change the returned status.
  warnIfBelowMinimum(*serverVersion);
  return {};
}

}  // namespace

// The handler holds a reference to env.io, not a copy, so that object must still exist when the
// command runs, which is after this function has returned.
void newValidateConfigCmd(CommandTree& tree, const CommandEnv& env) {
  CLI::App* app = tree.add(
      {.name = "validate-config",
       .shortHelp = "Check CLI configuration and server connectivity",
       .longHelp = "Check that the CLI is configured, the server is reachable, and the personal\n"
                   "access token (PAT) is valid. Also reports the server version and warns if it\n"
                   "is below the minimum required.",
       .examples = "  telvor-cli validate-config"},
      [&io = env.io](const base::Context& ctx) { return runValidate(io, ctx); });
  tree.ignorePositionals(app);
}

}  // namespace telvor::cmd
