#pragma once
// Directories held open by descriptor and reached one entry at a time without following links.
//
// A project may come from anywhere: a link planted at any level of a path could send a write, an
// overwrite or a deletion outside it. Walking from a starting directory entry by entry, refusing a
// link or a non-directory at each step, and doing everything later relative to the held
// descriptor means that a link swapped in after the check cannot redirect what is done.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::fsutil {

// An open directory and the path it was reached by (for messages only; never used to get there).
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path of the entry `name` inside, for messages.
  std::string pathOf(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// A walk met a symbolic link or something that is not a directory where it needed a directory.
// Its message is "<path> is a symbolic link" or "<path> is not a directory".
class UnsafePathError : public base::ErrorBase {
 public:
  UnsafePathError(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string message() const override { return path_ + " " + reason_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string reason_;
};

// Opens the directory at `path`. Links on the way are followed: this is the starting place the
// user chose (the working or home directory), not something a project supplies.
base::Result<Dir> openDir(const std::string& path);

enum class IfMissing {
  Stop,    // a missing entry ends the walk with nothing
  Create,  // a missing entry is made (with the given mode, minus the umask) and entered
};

// Enters each of `names` in turn, starting in `start`, never following a link. A link or a
// non-directory on the way is an UnsafePathError naming it; a missing entry gives nothing with
// IfMissing::Stop. Nothing is created before the entry that was missing.
base::Result<std::optional<Dir>> walkDirs(const Dir& start, std::span<const std::string> names,
                                          IfMissing ifMissing, mode_t mode = 0755);

}  // namespace telvor::fsutil
