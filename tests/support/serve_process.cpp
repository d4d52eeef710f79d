/*
 * Runs the service as a child process and gathers its log from a background thread while the test
 * goes on. That thread and log() share readAvailable(), log_ and logEnded_ under m_, and waitLog()
 * polls log() until the text turns up. The thread has to end before the members it uses are
 * destroyed, so the destructor joins it first.
 */
#include "support/serve_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

namespace telvor::testing {

using namespace std::chrono_literals;

ServeProcess::ServeProcess(const std::string& home, int port, ServeOptions options) : port_(port) {
  // The command line starts with the wrapper, whose first word becomes the program: {"prlimit",
  // "--nproc=40"} runs prlimit with the CLI among its arguments.
  std::vector<std::string> args = std::move(options.wrapper);
  args.insert(args.end(), {TELVOR_CLI_BINARY, "serve", "--host", options.host, "--port",
                           std::to_string(port), "--host-key", home + "/keys/host_ed25519"});
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  const std::string program = args.front();
  args.erase(args.begin());
  options.env["HOME"] = home;
  options.env["XDG_CONFIG_HOME"] = home;
  child_ = std::make_unique<Child>(program, args, options.env);
  // Both the reader and log() read the pipe under the lock, so the log keeps the order in which
  // it was written, and log() holds everything written before it was called.
  reader_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{child_->stderrFd(), POLLIN, 0};
      // Waiting outside the lock leaves log() free to run, and 20 ms bounds how long the
      // destructor waits for the join.
      if (::poll(&p, 1, 20) <= 0) continue;
      std::lock_guard lock(m_);
      if (!readAvailable()) return;
    }
  });
}

ServeProcess::~ServeProcess() {
  stopping_ = true;
  reader_.join();
}

bool ServeProcess::readAvailable() {
  char buf[8192];
  while (!logEnded_) {
    pollfd p{child_->stderrFd(), POLLIN, 0};
    // A zero time-out keeps read() from blocking with m_ held; true means the pipe is empty but
    // still open.
    if (::poll(&p, 1, 0) <= 0) return true;
    const auto n = ::read(child_->stderrFd(), buf, sizeof buf);
    if (n <= 0) {
      logEnded_ = true;
      break;
    }
    log_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string ServeProcess::log() {
  std::lock_guard lock(m_);
  readAvailable();
  return log_;
}

::testing::AssertionResult ServeProcess::waitLog(const std::string& text,
                                                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string seen;
  // The log is checked at least once, even with a zero limit.
  do {
    seen = log();
    if (seen.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  constexpr std::size_t kTail = 16384;
  if (seen.size() > kTail) seen = "..." + seen.substr(seen.size() - kTail);
  return ::testing::AssertionFailure() << "not logged: " << text << "\n" << seen;
}

int ServeProcess::stop() {
  child_->signal(SIGINT);
  return child_->wait(30s);
}

}  // namespace telvor::testing
