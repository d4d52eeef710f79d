#include <cstdio>

#include "cmd/command.h"
#include "exitcodes/exitcodes.h"

namespace telvor::buildinfo {
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace telvor::buildinfo

int main(int argc, char** argv) {
  telvor::cmd::Version = telvor::buildinfo::kVersion;
  telvor::cmd::Commit = telvor::buildinfo::kCommit;
  auto result = telvor::cmd::Execute(argc, argv);
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return telvor::exitcodes::exitStatusFor(result.error());
  }
  return 0;
}
