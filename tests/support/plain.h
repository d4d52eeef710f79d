#pragma once
// Drawn text as a test reads it: without its escape sequences, one string per line.
#include <string>
#include <vector>

#include "style/width.h"

namespace telvor::testing {

inline std::vector<std::string> plainLines(const std::string& text) {
  std::vector<std::string> out;
  const std::string plain = style::stripAnsi(text);
  for (auto line : style::splitLines(plain)) out.emplace_back(line);
  return out;
}

}  // namespace telvor::testing
