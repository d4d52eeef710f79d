// libFuzzer target: whatever the bytes, the neutraliser's output is valid UTF-8 holding no C0
// control but newline and tab (only where its options keep them), no DEL, no C1 control and no
// bidirectional control (unless its options keep them); printable text passes unchanged, and
// neutralising twice changes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

namespace {

using telvor::base::NeutralizeOptions;

bool printableAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

void check(std::string_view in, const NeutralizeOptions& options) {
  const std::string out = telvor::base::neutralizeControls(in, options);
  if (!telvor::base::isValidUtf8(out)) std::abort();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b == '\n') {
      if (!options.keepNewlines) std::abort();
    } else if (b == '\t') {
      if (options.tabWidth >= 0) std::abort();
    } else if (b < 0x20 || b == 0x7f) {
      std::abort();
    } else if (b == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0) {
      std::abort();  // U+0080..U+009F
    } else if (b == 0xe2 && i + 2 < out.size() && !options.keepBidiControls) {
      const char32_t cp = (char32_t{0x2} << 12) |
                          ((static_cast<unsigned char>(out[i + 1]) & 0x3fu) << 6) |
                          (static_cast<unsigned char>(out[i + 2]) & 0x3fu);
      if (telvor::base::isBidiControl(cp)) std::abort();
    }
  }
  if (printableAscii(in) && out != in) std::abort();
  if (telvor::base::neutralizeControls(out, options) != out) std::abort();
  // Each input byte becomes at most one control picture (3 bytes) or the spaces of one tab.
  const std::size_t perByte = std::max<std::size_t>(3, options.tabWidth > 0 ? options.tabWidth : 0);
  if (out.size() > in.size() * perByte) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in, NeutralizeOptions{});
  check(in, telvor::base::kLaidOutText);
  check(in, telvor::base::kLaidOutLine);
  check(in, telvor::base::kLaidOutAnswer);
  check(in, telvor::base::kLaidOutAnswerLine);
  if (size > 0) {
    check(in.substr(1), NeutralizeOptions{.foldCarriageReturns = (data[0] & 1) != 0,
                                          .keepNewlines = (data[0] & 2) != 0,
                                          .tabWidth = static_cast<int>(data[0] >> 2) % 10 - 1,
                                          .keepBidiControls = (data[0] & 0x80) != 0});
  }
  return 0;
}
