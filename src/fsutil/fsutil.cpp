/*
 * Compares, replaces and removes single entries of a directory held open, naming them relative to
 * its descriptor. Replacement goes through a temporary file in the same directory: createTemp
 * makes it, fillTemp writes, flushes and closes it, and writeFile renames it into place or unlinks
 * it. Comparison checks the type before and after opening, then reads a bounded amount. Failures
 * carry the call, the path and the system's reason.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "base/file.h"

namespace telvor::fsutil {

namespace {

// Masks off the file type and the setuid, setgid and sticky bits: 0104755 from stat becomes 0755.
constexpr mode_t kPermissionBits = 0777;

base::Error readError(const std::string& path, base::Error cause) {
  return base::wrap(std::move(cause), "could not read " + path);
}

base::Error callError(const char* call, const std::string& path, int err) {
  return base::errorf("{} {}: {}", call, path, std::strerror(err));
}

// The first bytes of an open regular file, up to `limit`.
base::Result<std::string> readUpTo(int fd, const std::string& path, std::size_t limit) {
  std::string content;
  char buffer[16384];
  while (content.size() < limit) {
    // The last read is shortened so that `limit` is never passed: for 20000 bytes, full reads ask
    // for 16384 and then 3616.
    const std::size_t want = std::min(sizeof buffer, limit - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    // End of file before the limit is no error; the shorter content is returned.
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any byte was read, so the same read is simply tried again.
      if (errno == EINTR) continue;
      return base::fail(callError("read", path, errno));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// A fresh file beside `name`, created exclusively so that nothing already there is opened.
base::Result<std::pair<int, std::string>> createTemp(const Dir& dir, const std::string& name,
                                                     mode_t mode) {
  std::random_device random;
  // For "notes" a name looks like ".notes.0012ab9f.tmp". Only a name already taken leads to
  // another try; any other failure, such as a full disk or a read-only directory, would repeat and
  // ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = "." + name + "." + fmt::format("{:08x}", random()) + ".tmp";
    const int fd = ::openat(dir.fd(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // The open descriptor passes to the caller, which has to close it; fillTemp does so on every
    // path.
    if (fd >= 0) return std::pair{fd, std::move(temp)};
    if (errno != EEXIST) return base::fail(callError("create", dir.pathOf(temp), errno));
  }
  return base::fail(base::errorf("create {}: no free temporary name", dir.pathOf(name)));
}

// Writes, applies the kept mode and flushes the temporary file, then closes it.
base::Status fillTemp(int fd, const std::string& path, std::string_view data,
                      std::optional<mode_t> keepMode) {
  base::Status status;
  // The first failing step skips the rest. The mode is set with fchmod because the one given at
  // creation was reduced by the umask, and fsync comes before the caller's rename so that the
  // final name does not lead to unflushed data.
  if (auto written = base::writeAll(fd, data); !written) {
    status = base::fail(base::errorf("write {}: {}", path, written.error().message()));
  } else if (keepMode && ::fchmod(fd, *keepMode) != 0) {
    status = base::fail(callError("chmod", path, errno));
  } else if (::fsync(fd) != 0) {
    status = base::fail(callError("fsync", path, errno));
  }
  // Closed even after a failure, but an earlier error is kept since it tells the real cause.
  if (::close(fd) != 0 && status) status = base::fail(callError("close", path, errno));
  return status;
}

}  // namespace

base::Result<FileStatus> CompareFile(const Dir& dir, const std::string& name,
                                     std::string_view data) {
  const std::string path = dir.pathOf(name);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileMissing;
    return base::fail(readError(path, callError("stat", path, errno)));
  }
  if (S_ISDIR(st.st_mode))
    return base::fail(readError(path, base::errorf("{} is a directory", path)));
  if (!S_ISREG(st.st_mode)) return FileDiffers;

  // Something else may have been put there since: opened without following a link, without
  // waiting for a writer, and looked at again before a byte is read.
  const int fd =
      ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileMissing;
    // A link took the entry's place after the first look; it counts as different, just as if it
    // had been there from the start.
    if (errno == ELOOP) return FileDiffers;
    return base::fail(readError(path, callError("open", path, errno)));
  }
  // This asks the descriptor, not the name, so the answer holds for the very file that is read
  // next.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileDiffers;
  }
  // The extra byte exposes a longer file. With 5 bytes of data and a 9-byte file starting with the
  // same 5, 6 bytes are read and the comparison fails; a limit of 5 would call them the same.
  auto content = readUpTo(fd, path, data.size() + 1);
  ::close(fd);
  if (!content) return base::fail(readError(path, content.error()));
  return *content == data ? FileSame : FileDiffers;
}

base::Status writeFile(const Dir& dir, const std::string& name, std::string_view data,
                       mode_t mode) {
  std::optional<mode_t> keepMode;
  struct stat st {};
  // A link's own mode is not taken over, and a failed lookup is treated like a missing file: the
  // new file then keeps the mode it was created with.
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    keepMode = st.st_mode & kPermissionBits;
  }
  auto temp = createTemp(dir, name, mode);
  if (!temp) return base::fail(temp.error());
  const auto& [fd, tempName] = *temp;
  auto filled = fillTemp(fd, dir.pathOf(tempName), data, keepMode);
  if (filled && ::renameat(dir.fd(), tempName.c_str(), dir.fd(), name.c_str()) != 0) {
    filled = base::fail(callError("rename onto", dir.pathOf(name), errno));
  }
  // Reached with the temporary name still present, whether filling or renaming failed. After a
  // successful rename that name is gone and nothing needs removing.
  if (!filled) ::unlinkat(dir.fd(), tempName.c_str(), 0);
  return filled;
}

base::Status EnsureDirForCopy(const Dir& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(callError("lstat", dir.pathOf(name), errno));
  }
  if (S_ISDIR(st.st_mode)) return {};
  // ENOENT here means that something else removed the entry meanwhile, which leaves the place just
  // as free.
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::fail(callError("remove", dir.pathOf(name), errno));
  }
  return {};
}

base::Status removeEntry(const Dir& dir, const std::string& name) {
  if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) return {};
  // A directory: Linux says EISDIR, POSIX allows EPERM.
  if ((errno == EISDIR || errno == EPERM) &&
      ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) == 0) {
    return {};
  }
  // For a directory with content, errno comes from the second unlinkat, so the message says that
  // it is not empty rather than that it is a directory.
  return base::fail(callError("remove", dir.pathOf(name), errno));
}

}  // namespace telvor::fsutil
