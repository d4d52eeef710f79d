// libFuzzer target: the markdown renderer accepts any bytes, and its output carries no escape
// sequences other than its own SGR ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "style/width.h"
#include "tui/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto renderer = telvor::tui::newMarkdownRenderer(40);
  const std::string out =
      renderer->Render(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t pos = 0;
  while ((pos = out.find('\x1b', pos)) != std::string::npos) {
    const std::size_t n = telvor::style::escapeLength(out, pos);
    if (n < 3 || out[pos + 1] != '[' || out[pos + n - 1] != 'm') std::abort();
    pos += n;
  }
  return 0;
}
