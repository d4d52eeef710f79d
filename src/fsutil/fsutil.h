#pragma once
// File-system helpers of the skill installer: whether a file already holds given bytes, putting a
// file in place, and clearing the way for a real directory where a link or a stray file may stand.
// Each works on an entry of a directory held open (see dir.h) and never follows a link there.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "fsutil/dir.h"

namespace telvor::fsutil {

// What CompareFile found at a path.
enum FileStatus : int {
  FileMissing = 0,  // nothing at the path
  FileSame = 1,     // a file holding exactly the given bytes
  FileDiffers = 2,  // something else: a file holding other bytes, or anything that is not a file
};

// Compares the regular file `name` in `dir` byte for byte with `data`, reading at most one byte
// more than `data` holds (a longer file differs however long it is). A symbolic link, a FIFO, a
// device or a socket there differs and is never opened for reading, so it can neither block nor
// feed endless bytes. A missing entry is FileMissing; a directory there or any other failure is
// "could not read <path>: <reason>".
base::Result<FileStatus> CompareFile(const Dir& dir, const std::string& name,
                                     std::string_view data);

// Puts a regular file holding `data` at `name` in `dir`: written to a new file beside it, then
// renamed over whatever stands there, so a link, a FIFO or a device at the name is replaced and
// never opened, and a half-written file never takes its place. An existing regular file's
// permission bits are kept; a new file gets `mode` minus the umask.
base::Status writeFile(const Dir& dir, const std::string& name, std::string_view data, mode_t mode);

// Makes sure a real directory can be created at `name` in `dir`: a symbolic link (to anything) or
// a non-directory there is deleted; a real directory or nothing at all is left as it is.
base::Status EnsureDirForCopy(const Dir& dir, const std::string& name);

// Deletes the entry `name` in `dir`: a link (itself, not what it points at), a file, or an empty
// directory. A directory with content stays, and that is an error.
base::Status removeEntry(const Dir& dir, const std::string& name);

}  // namespace telvor::fsutil
