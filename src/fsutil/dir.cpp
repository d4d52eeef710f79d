/*
 * Opens a starting directory by path, then enters named entries one at a time, each relative to
 * the descriptor of the directory before it. A walk keeps one directory of its own open: moving
 * the next one in closes its predecessor, while the caller's start stays open. Path strings grow
 * alongside the descriptors and serve the error messages.
 */
#include "fsutil/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvor::fsutil {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error unsafe(const Dir& parent, const std::string& name, const char* reason) {
  return base::Error::make<UnsafePathError>(parent.pathOf(name), reason);
}

// Why `name` could not be opened as a directory: a link and a non-directory (both ENOTDIR under
// O_DIRECTORY) are told apart by looking at the entry itself.
base::Error openError(const Dir& parent, const std::string& name, int err) {
  // The second look only chooses the wording. If the entry has vanished or become a real directory
  // since, neither test matches and the error of the failed open is reported, from `err` because
  // fstatat may have changed errno.
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return unsafe(parent, name, "is a symbolic link");
      if (!S_ISDIR(st.st_mode)) return unsafe(parent, name, "is not a directory");
    }
  }
  return base::errorf("open {}: {}", parent.pathOf(name), std::strerror(err));
}

}  // namespace

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir::Dir(Dir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks a Dir that owns nothing. Without it both destructors would close the same number,
  // which another open may have taken by then.
  other.fd_ = -1;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::string Dir::pathOf(std::string_view name) const {
  std::string path = path_;
  // "/srv" and "a" give "/srv/a"; "/" and "a" give "/a", without a doubled slash.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

base::Result<Dir> openDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errorf("open {}: {}", path, std::strerror(errno)));
  return Dir(fd, path);
}

base::Result<std::optional<Dir>> walkDirs(const Dir& start, std::span<const std::string> names,
                                          IfMissing ifMissing, mode_t mode) {
  std::optional<Dir> held;
  for (const auto& name : names) {
    const Dir& parent = held ? *held : start;
    // O_NOFOLLOW guards only the last component, so a name such as "a/b" could pass through a link
    // at "a", and ".." would climb out of the start.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return base::fail(base::errorf("{}: not a single directory name", parent.pathOf(name)));
    }
    int fd = ::openat(parent.fd(), name.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) {
      if (ifMissing == IfMissing::Stop) return std::optional<Dir>();
      // EEXIST means that another process made the entry first; the open below then decides
      // whether it can be entered.
      if (::mkdirat(parent.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return base::fail(base::errorf("mkdir {}: {}", parent.pathOf(name), std::strerror(errno)));
      }
      // Opened as any other entry: what stands there now may not be what was just made.
      fd = ::openat(parent.fd(), name.c_str(), kDirFlags);
    }
    if (fd < 0) return base::fail(openError(parent, name, errno));
    // `parent` may refer to the directory inside `held`, so its path and descriptor are used
    // before `held` is replaced.
    Dir next(fd, parent.pathOf(name));
    held = std::move(next);
  }
  // With no names the result would be empty, which callers read as a missing entry, so it is an
  // error instead.
  if (!held) return base::fail(base::errorf("{}: no directory to enter", start.path()));
  return held;
}

}  // namespace telvor::fsutil
