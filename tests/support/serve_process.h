#pragma once
// `telvor-cli serve` as a child process for tests, with its log (standard error) collected as it
// comes, so that a service that logs a lot never blocks on a full pipe.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace telvor::testing {

struct ServeOptions {
  std::string host = "127.0.0.1";
  // Flags after the address and the host key.
  std::vector<std::string> flags = {};
  // Variables besides HOME and XDG_CONFIG_HOME, which are the service's home directory.
  std::map<std::string, std::optional<std::string>> env = {};
  // A command line the service runs under, e.g. {"/usr/bin/prlimit", "--nproc=40"}.
  std::vector<std::string> wrapper = {};
};

// The service on `port`, its host key in `home`/keys/host_ed25519; killed and reaped when it goes.
class ServeProcess {
 public:
  ServeProcess(const std::string& home, int port, ServeOptions options = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  Child& child() { return *child_; }
  int pid() const { return child_->pid(); }
  int port() const { return port_; }
  // Everything the service has logged so far.
  std::string log();
  // Whether `text` is logged within `limit`; on failure, the message ends with the log's tail.
  ::testing::AssertionResult waitLog(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Interrupts the service and waits for it to end; its exit code.
  int stop();

 private:
  // Appends what the log pipe holds now; the caller holds m_.
  bool readAvailable();

  int port_;
  std::unique_ptr<Child> child_;
  std::mutex m_;
  std::string log_;
  bool logEnded_ = false;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace telvor::testing
