#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/platform.h"

extern char** environ;

namespace telvor::platform {

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

std::optional<std::string> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed fallback size.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pwd{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, but leaves `found` null. The fields point into
  // `buffer`, so the path is copied out before that goes away.
  if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string tempDir() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

const char* nullDevice() {
  return "/dev/null";
}

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return executable(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  // Without PATH, the system's default search path, as the exec family has it.
  std::string path;
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    path = env;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!path.empty()) {
      ::confstr(_CS_PATH, path.data(), path.size());
      path.pop_back();  // the terminating NUL
    }
  }
  std::string_view dirs = path;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry ("a::b", a trailing colon) means the current directory, and so does any
    // relative one: whoever controls the directory the program was started in would choose
    // which program runs.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

bool readerGone(std::FILE* out) {
  if (!std::ferror(out)) return false;
  // The write end of a pipe whose reader has closed polls as an error.
  pollfd p{::fileno(out), 0, 0};
  if (p.fd < 0 || ::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

namespace {

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The pointers borrow from `strings`, which must outlive the spawn call.
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with its streams on the null device and the default action for every signal
// this process ignores; the child's pid, or nothing.
std::optional<pid_t> spawnQuietly(const std::vector<std::string>& argv, char* const* envp,
                                  short flags) {
  if (argv.empty()) return std::nullopt;
  // Found here rather than by posix_spawnp, whose search takes empty PATH entries as the
  // current directory.
  const auto program = lookPath(argv[0]);
  if (!program) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int null = ::open(nullDevice(), O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    // Without the null device, closed streams still give it no input and nowhere to print.
    if (null >= 0) {
      posix_spawn_file_actions_adddup2(&actions, null, fd);
    } else {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));

  auto args = cStrings(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), envp);
  if (null >= 0) ::close(null);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<int> runQuietly(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env) {
  auto envp = cStrings(env);
  auto pid = spawnQuietly(argv, envp.data(), 0);
  if (!pid) return std::nullopt;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    // A signal handler may interrupt the wait; only then is it tried again.
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::optional<int> startDetached(const std::vector<std::string>& argv) {
  auto pid = spawnQuietly(argv, environ, POSIX_SPAWN_SETSID);
  if (!pid) return std::nullopt;
  return static_cast<int>(*pid);
}

}  // namespace telvor::platform
