#include "config/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file.h"

namespace telvor::config {

namespace fs = std::filesystem;

namespace {

base::Error sysError(std::string_view what, const std::string& path) {
  return base::errorf("{} {}: {}", what, path, std::strerror(errno));
}

// The file a write of `path` lands on: `path` itself, or the end of the chain of links it
// starts (which need not exist yet). Each link is read by hand rather than through realpath so
// that a link to a file not yet there still names where to create it.
base::Result<std::string> linkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return base::fail(sysError("stat", current));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string text(static_cast<std::size_t>(st.st_size) + 256, '\0');
    const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
    if (n < 0) return base::fail(sysError("readlink", current));
    if (static_cast<std::size_t>(n) == text.size()) {
      return base::fail(base::errorf("readlink {}: link changed while read", current));
    }
    text.resize(static_cast<std::size_t>(n));
    // Not normalised: ".." after a linked directory means what the kernel says it means.
    fs::path next(text);
    current =
        next.is_absolute() ? next.string() : (fs::path(current).parent_path() / next).string();
  }
  return base::fail(base::errorf("{}: too many levels of symbolic links", path));
}

// Makes the directory entry of a rename durable. Best effort: the rename has happened, and a
// file system that cannot sync a directory (some network ones) must not turn it into a failure.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Status replaceFile(const std::string& path, std::string_view data, bool secret) {
  auto target = linkTarget(path);
  if (!target) return base::fail(target.error());

  struct stat old {};
  const bool exists = ::lstat(target->c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return base::fail(sysError("stat", *target));
  if (exists && !S_ISREG(old.st_mode)) {
    return base::fail(base::errorf("{}: not a regular file", *target));
  }
  const mode_t mode = (secret || !exists) ? 0600 : (old.st_mode & 0777);

  const fs::path targetPath(*target);
  std::string dir = targetPath.parent_path().string();
  if (dir.empty()) dir = ".";
  std::string temp = dir + "/." + targetPath.filename().string() + ".XXXXXX";
  // mkostemp creates the file exclusively and owner-only, whatever the umask.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("create temporary file in", dir));

  auto abandon = [&](base::Error error) -> base::Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(std::move(error));
  };
  // Someone else's file (an administrator writing it) stays theirs; only possible with the
  // rights to do so, and harmless to fail otherwise.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  // The mode is settled before the content arrives, so the token is never readable by others.
  if (::fchmod(fd, mode) != 0) return abandon(sysError("chmod", temp));
  if (auto written = base::writeAll(fd, data); !written) {
    return abandon(base::wrap(written.error(), temp));
  }
  if (::fsync(fd) != 0) return abandon(sysError("sync", temp));
  if (::close(fd) != 0) {
    const base::Error error = sysError("close", temp);
    ::unlink(temp.c_str());
    return base::fail(error);
  }
  if (::rename(temp.c_str(), target->c_str()) != 0) {
    const base::Error error = sysError("rename to", *target);
    ::unlink(temp.c_str());
    return base::fail(error);
  }
  syncDirectory(dir);
  return {};
}

}  // namespace telvor::config
