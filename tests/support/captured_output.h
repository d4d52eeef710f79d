#pragma once
// What a program writes to its stream terminal, kept for a test to read while the program runs.
#include <mutex>
#include <string>
#include <string_view>

#include "term/terminal.h"

namespace telvor::testing {

struct CapturedOutput {
  std::mutex m;
  std::string bytes;
  term::StreamTerminal::WriteFn fn() {
    return [this](std::string_view b) {
      std::lock_guard lock(m);
      bytes.append(b);
      return true;
    };
  }
  std::string get() {
    std::lock_guard lock(m);
    return bytes;
  }
};

}  // namespace telvor::testing
