#pragma once
// Running the built programs as child processes from tests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telvor::testing {

struct RunOptions {
  std::vector<std::string> args;
  // Variables set (or, with nullopt, removed) on top of a clean test environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;
  bool closeStdin = true;
  std::string workingDir;
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `program` to completion, capturing stdout and stderr. The environment starts from the
// test process's own minus the TELVOR_* variables, with HOME and XDG_CONFIG_HOME left to `env`.
RunResult run(const std::string& program, const RunOptions& options);

// Runs the built telvor-cli.
RunResult runCli(const RunOptions& options);

// A process running in the background, killed and reaped on destruction.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Reads one line of the child's stdout (without the newline); nothing at end of output or
  // time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the child wrote to stdout so far plus what it writes until it exits.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int signo);
  // Waits for exit; the exit code, or -1 on a signal or time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The signal that ended the child, once `wait` has seen it end; 0 otherwise.
  int exitSignal() const { return exitSignal_; }
  // The most memory the child held resident (KiB), once `wait` has seen it end; 0 otherwise.
  long peakRssKiB() const { return peakRssKiB_; }
  // The child's stdout, for a caller that reads it on its own terms.
  int stdoutFd() const { return outFd_; }
  int stderrFd() const { return errFd_; }
  // What the child wrote to stderr, read to its end: for a child that has exited.
  std::string readStderr();
  int stdinFd() const { return inFd_; }
  void closeStdin();
  // As a reader that goes away: the child's next write to stdout finds no reader.
  void closeStdout();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int exitCode_ = -1;
  int exitSignal_ = 0;
  long peakRssKiB_ = 0;
};

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);  // made inside `parent` instead of TMPDIR
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port nobody listens on right now.
int freePort();

// Runs a command line with /bin/sh and returns its standard output.
std::string shellOutput(const std::string& command);
// `text` as one single-quoted shell word.
std::string shellQuote(const std::string& text);

std::string readFileOrEmpty(const std::string& path);
void writeFileOrDie(const std::string& path, const std::string& data);

}  // namespace telvor::testing
