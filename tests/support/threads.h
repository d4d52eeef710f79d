#pragma once
// The threads of this process, for tests that nothing outlives what started it.

#include <dirent.h>

#include <cstddef>

namespace telvor::testing {

// The number of entries in /proc/self/task.
inline std::size_t threadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace telvor::testing
