#include <unistd.h>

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
  // Into a pipe or file, large writes: a long streamed answer costs a system call per 64 KiB
  // rather than per 4 KiB. Commands that stream flush whenever they wait for more.
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  auto result = telvor::cmd::Execute(argc, argv);
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return telvor::exitcodes::exitStatusFor(result.error());
  }
  return 0;
}
