/*
 * Starts the opener process and leaves a detached thread waiting on its pid.
 */
#include "browser/browser.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace telvor::browser {

bool OpenBrowser(const std::string& address) {
  const char* opener = std::getenv("BROWSER");
  // An empty BROWSER counts as unset.
  const std::string program = (opener != nullptr && *opener != '\0') ? opener : "xdg-open";
  const auto pid = platform::startDetached({program, address});
  if (!pid) return false;
  std::thread([p = *pid] {
    int status = 0;
    // Only an interrupted wait is retried; another error ends the thread.
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace telvor::browser
