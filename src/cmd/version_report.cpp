#include <cstdio>

#include "cmd/command.h"
#include "config/config.h"

namespace telvor::cmd {

void printVersion(const iostreams::IOStreams& io, const base::Context&) {
  std::fprintf(io.Out, "Client version: %s\n", fullVersion().c_str());
  const auto config = config::Load();
  if (!config.IsConfigured()) {
    std::fputs("Server version: unknown (not configured)\n", io.Out);
    return;
  }
  std::fputs("Server version: unknown (could not reach server)\n", io.Out);
}

}  // namespace telvor::cmd
