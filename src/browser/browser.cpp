#include "browser/browser.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace telvor::browser {

namespace {

// The opener runs in the background of a shell that ends at once, so the opener (a browser
// that may run for hours) is nobody's child here: nothing has to wait to reap it. The program
// is found here first (the shell's own search would take empty PATH entries as the current
// directory) and passed as an argument, never as shell text.
constexpr const char* kInBackground = "\"$@\" &";

}  // namespace

bool OpenBrowser(const std::string& address) {
  const char* opener = std::getenv("BROWSER");
  const auto program =
      platform::lookPath((opener != nullptr && *opener != '\0') ? opener : "xdg-open");
  if (!program) return false;
  const auto pid =
      platform::startDetached({"/bin/sh", "-c", kInBackground, "sh", *program, address});
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace telvor::browser
