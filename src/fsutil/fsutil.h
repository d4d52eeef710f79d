#pragma once
// File-system helpers of the skill installer: whether a file already holds given bytes, and
// clearing the way for a real directory where a link or a stray file may stand.

#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::fsutil {

// What CompareFile found at a path.
enum FileStatus : int {
  FileMissing = 0,  // nothing at the path
  FileSame = 1,     // a file holding exactly the given bytes
  FileDiffers = 2,  // a file holding other bytes
};

// Reads the file at `path` (following symbolic links) and compares it byte for byte with `data`.
// A missing file is FileMissing, not an error; any other read failure is
// "could not read <path>: <reason>".
base::Result<FileStatus> CompareFile(const std::string& path, std::string_view data);

// Makes sure a real directory can be created at `path`: a symbolic link (to anything) or a
// non-directory there is deleted; a real directory or nothing at all is left as it is.
base::Status EnsureDirForCopy(const std::string& path);

}  // namespace telvor::fsutil
