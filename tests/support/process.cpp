/*
 * Starts programs for tests with all three standard streams on pipes, and offers small helpers for
 * temporary directories, shell commands, ports and files. Both ways of running a program go
 * through spawn(): run() feeds and drains a child until it ends, while Child keeps one open so
 * that a test can talk to it step by step. Each child leads its own process group, which lets a
 * kill reach the processes it started as well. Whoever holds the result of spawn() must close the
 * three descriptors and reap the pid.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace telvor::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the environment of the test process and applies the overrides last. An override
// without a value removes the variable, so {"HOME", nullopt} leaves the child with no HOME.
std::vector<std::string> buildEnv(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // Inherited settings of the program are dropped so that the machine's own configuration cannot
    // change a test; overrides may still add such names.
    if (name.starts_with("TELVOR_")) continue;
    vars[name] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The descriptors are the parent's ends: `in` is written, `out` and `err` are read.
struct Spawned {
  pid_t pid;
  int in, out, err;
};

Spawned spawn(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env,
              const std::string& workingDir) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these ends out of any other child. One that inherited the write end of a
  // stdin pipe would keep its reader from seeing end of file. The dup2 copies on 0 to 2 do not
  // carry the flag.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into `argv`, so it must neither change nor go away before posix_spawn()
  // returns; the same holds for `envStrings`.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto envStrings = buildEnv(env);
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
  // the child.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  // Ignored signals also survive exec. The feeder thread in run() ignores SIGPIPE for the whole
  // process, and without this reset later children would inherit that.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what the kill() calls on the
  // negative pid rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn() returns the error number itself, so the message is built from `rc` and not from
  // errno.
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  // The child's ends are closed in the parent by now. With a write end still open here, reading
  // the child's output would never reach end of file.
  return {pid, inPipe[1], outPipe[0], errPipe[0]};
}

// Exit code 3 gives 3; death by SIGKILL gives -1 and stores 9 in `*signal`. `signal` may be null
// and is left alone after a normal exit.
int decodeStatus(int status, int* signal) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && signal) *signal = WTERMSIG(status);
  return -1;
}

}  // namespace

// Reads stdout and stderr together, so a child that fills one pipe is not stuck while the other is
// awaited. Reaping starts once both streams have ended or the time is up.
RunResult run(const std::string& program, const RunOptions& options) {
  auto child = spawn(program, options.args, options.env, options.workingDir);
  RunResult result;
  // Feed stdin from a thread so that a child that writes a lot before reading cannot deadlock us.
  std::thread feeder([fd = child.in, data = options.stdinData, close = options.closeStdin] {
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      // With SIGPIPE ignored, a child that stopped reading shows up here as a failed write, which
      // simply ends the feeding.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    if (close) ::close(fd);
  });
  const auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      ::kill(-child.pid, SIGKILL);
      break;
    }
    // A poll() broken off by a signal is retried with the time left worked out anew, so
    // interruptions do not extend the deadline.
    if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // The thread must be done before the descriptor is closed below, or it could write to a number
  // already reused.
  feeder.join();
  if (!options.closeStdin) ::close(child.in);
  // After a timeout the code is -1 and `signal` stays unset, as the kill came from here;
  // `timedOut` tells the cases apart.
  result.exitCode = result.timedOut ? -1 : decodeStatus(status, &result.signal);
  return result;
}

RunResult runCli(const RunOptions& options) {
  return run(TELVOR_CLI_BINARY, options);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  auto child = spawn(program, args, env, "");
  pid_ = child.pid;
  inFd_ = child.in;
  outFd_ = child.out;
  errFd_ = child.err;
}

// Kills and reaps a child that wait() has not collected, so a test that ends early leaves no
// process behind.
Child::~Child() {
  if (!exited_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {inFd_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::closeStdin() {
  if (inFd_ >= 0) ::close(inFd_);
  // The -1 makes a second call, and the destructor, skip a number that may since belong to another
  // file.
  inFd_ = -1;
}

void Child::closeStdout() {
  if (outFd_ >= 0) ::close(outFd_);
  outFd_ = -1;
}

// Returns the next line without its newline and keeps the rest: after reading "a\nb" it gives "a"
// and holds "b". Timeout and end of file both give nullopt, and an unfinished last line stays in
// `buffer_` for readAll().
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a line already buffered is returned even with a zero timeout
    // or a closed stdout.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || outFd_ < 0) return std::nullopt;
    pollfd pfd{outFd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Collects until end of file or the deadline and returns what there is, beginning with anything
// readLine() left over.
std::string Child::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (outFd_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{outFd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(buffer_, {});
}

// Has no timeout: it blocks until every holder of the write end has closed it, so call it when the
// child has ended or is about to.
std::string Child::readStderr() {
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(errFd_, buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  return err;
}

// Once reaped, its number may belong to another process.
void Child::signal(int signo) {
  // Reaches the child alone, not its process group.
  if (!exited_ && pid_ > 0) ::kill(pid_, signo);
}

// A result of -1 means either still running at the deadline or ended by a signal; `exitSignal_` is
// set in the second case. The status is checked at least once even with a zero timeout, and later
// calls return the stored code.
int Child::wait(std::chrono::milliseconds timeout) {
  if (exited_) return exitCode_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      // From here on the pid may be reused, so signal() and the destructor leave it alone.
      exited_ = true;
      peakRssKiB_ = usage.ru_maxrss;
      exitCode_ = decodeStatus(status, &exitSignal_);
      return exitCode_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / "telvor-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so `pattern` then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which would end the program from
  // within a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Returns standard output only. The exit status is dropped, and a command that cannot be started
// gives an empty string.
std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds \'
// and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to choose one; getsockname() then tells which. Nothing
  // holds it after the close, so use it soon.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened reads the same as an empty one.
std::string readFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFileOrDie(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace telvor::testing
