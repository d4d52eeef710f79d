/*
 * Thin wrappers over POSIX calls that turn errno into error values naming the operation. They loop
 * where the system may do part of the work or be interrupted by a signal.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvor::base {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return fail(errorf("read {}: {}", path, std::strerror(err)));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errorf("mkdir {}: not a directory", path));
  }
  auto slash = path.find_last_of('/');
  // The recursion creates "a", then "a/b", before "a/b/c"; a slash at index 0 is the root, which
  // needs no creating.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (auto st = mkdirAll(parent, mode); !st) return st;
    }
  }
  // EEXIST counts as success: another process may have made the directory since the stat.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(errorf("mkdir {}: {}", path, std::strerror(errno)));
  }
  return {};
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write: {}", std::strerror(errno)));
    }
    // A write may be partial: if 4 of 10 bytes were taken, the next round sends the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace telvor::base
