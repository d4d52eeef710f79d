#include "starprompt/starprompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"

extern char** environ;

namespace telvor::starprompt {

namespace {

// Runs gh with its streams on the null device; true when it started and exited with 0.
bool runGH(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // A program may read the first of two entries, so the user's own pager goes.
    if (!std::string_view(*e).starts_with("GH_PAGER=")) env.emplace_back(*e);
  }
  env.emplace_back("GH_PAGER=");
  return platform::runQuietly(argv, env) == 0;
}

}  // namespace

std::string statePath() {
  return (std::filesystem::path(config::ConfigDir()) / ".star-prompted").string();
}

bool hasBeenPrompted() {
  struct stat st {};
  return ::stat(statePath().c_str(), &st) == 0;
}

void markPrompted() {
  // An existing directory keeps its permissions: it may have been closed to others on purpose.
  (void)base::mkdirAll(config::ConfigDir(), 0755);
  const int fd = ::open(statePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

bool isGHInstalled() {
  return platform::lookPath("gh").has_value();
}

void askAndStar(std::FILE* in, std::FILE* out) {
  std::fputs("Enjoying Telvor? Star the repo on GitHub? [Y/n] ", out);
  std::fflush(out);
  std::string line;
  int c = 0;
  while ((c = std::fgetc(in)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  std::string answer(base::trimSpace(line));
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (answer == "n" || answer == "no") return;
  const bool ok = runGH({"gh", "api", "-X", "PUT", std::string("/user/starred/") + kRepository});
  if (!ok) {
    std::fprintf(out, "Star us at: %s\n", kRepositoryURL);
    std::fflush(out);
    return;
  }
  std::fputs("Thanks for the star!\n", out);
  std::fflush(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void MaybePrompt() {
  if (!platform::isTerminal(0) || !platform::isTerminal(1)) return;
  if (hasBeenPrompted()) return;
  if (!isGHInstalled()) return;
  markPrompted();
  askAndStar(stdin, stdout);
}

}  // namespace telvor::starprompt
