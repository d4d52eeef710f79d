#pragma once
// The process's standard streams, and whether input and output are interactive terminals.

#include <cstdio>

namespace telvor::iostreams {

struct IOStreams {
  std::FILE* In = stdin;
  std::FILE* Out = stdout;
  std::FILE* ErrOut = stderr;
  bool IsStdinTTY = false;
  bool IsStdoutTTY = false;
};

// The process's own streams, with the terminal tests done once.
IOStreams System();

}  // namespace telvor::iostreams
