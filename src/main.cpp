#include <unistd.h>

#include <cstdio>

#include "cmd/common.h"
#include "cmd/root.h"
#include "exitcodes/exitcodes.h"
#include "platform/platform.h"

namespace telvor::buildinfo {
extern const char* const kVersion;
extern const char* const kCommit;
}  // namespace telvor::buildinfo

int main(int argc, char** argv) {
  telvor::platform::ignoreBrokenPipes();
  // Into a pipe or file, large writes: a long streamed answer costs a system call per 64 KiB
  // rather than per 4 KiB. Commands that stream flush whenever they wait for more.
  // The buffer must be given: with none, the C library keeps the size it picks itself.
  static char stdoutBuffer[1 << 16];
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  const telvor::cmd::BuildInfo build{telvor::buildinfo::kVersion, telvor::buildinfo::kCommit};
  auto result = telvor::cmd::Execute(argc, argv, build);
  std::fflush(stdout);
  if (!result) {
    // Messages often carry server text; at a terminal it must not be able to drive it.
    const std::string& message = result.error().message();
    const std::string line =
        "Error: " + telvor::cmd::shownServerText(message, isatty(STDERR_FILENO) == 1) +
        "\n";  // whole, even past a NUL the server sent
    std::fwrite(line.data(), 1, line.size(), stderr);
    return telvor::exitcodes::exitStatusFor(result.error());
  }
  return 0;
}
