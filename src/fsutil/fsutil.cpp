/*
 * Compares a file with expected bytes and clears a path for a real directory. The functions are
 * independent of each other, and both treat a path with nothing there as a normal outcome rather
 * than an error.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace telvor::fsutil {

namespace {

base::Error readError(const std::string& path, base::Error cause) {
  return base::wrap(std::move(cause), "could not read " + path);
}

}  // namespace

base::Result<FileStatus> CompareFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Links are followed, so a link whose target is gone also counts as missing.
    if (errno == ENOENT) return FileMissing;
    return base::fail(readError(path, base::errorf("open {}: {}", path, std::strerror(errno))));
  }
  // Read the whole file: a longer file that starts with `data` still differs.
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it got data; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::fail(readError(path, base::errorf("read {}: {}", path, std::strerror(err))));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content == data ? FileSame : FileDiffers;
}

base::Status EnsureDirForCopy(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself. With stat, a link to a directory would pass as a real
  // directory and stay in place.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(base::errorf("lstat {}: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return {};
  // Removes only the link or file itself; a link's target is untouched.
  if (::unlink(path.c_str()) != 0) {
    return base::fail(base::errorf("remove {}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace telvor::fsutil
