// libFuzzer target for the cell-width functions: widths add up at most (clusters may merge
// across a join, never split), cutting and wrapping never exceed the width, a cut is a prefix of
// its input, and wrapping loses nothing but the blanks it breaks at.
//
// The first byte chooses the width (0 to 63) and the second where the text is split in two.
// Measuring and cutting take any bytes; wrapping is checked on text as the program lays it out:
// neutralised, with its own SGR styles (byte 0x01 in the input marks where one goes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "style/width.h"

namespace {

using namespace telvor::style;

int widestCell(std::string_view line) {
  int widest = 0;
  forEachCluster(line, [&](std::string_view, int cells) {
    widest = std::max(widest, cells);
    return true;
  });
  return widest;
}

std::string withoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') out.push_back(c);
  }
  return out;
}

// `raw` neutralised, with a style sequence where each 0x01 byte was.
std::string styled(std::string_view raw) {
  static constexpr std::string_view kStyles[] = {"\x1b[0m", "\x1b[1m", "\x1b[38;2;1;22;255m",
                                                 "\x1b[3;4m"};
  std::string out;
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t mark = raw.find('\x01', start);
    if (mark == std::string_view::npos) mark = raw.size();
    out += telvor::base::neutralizeControls(raw.substr(start, mark - start),
                                            telvor::base::kLaidOutText);
    if (mark < raw.size()) out += kStyles[n++ % 4];
    start = mark + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = text.empty() ? 0 : data[1] % (text.size() + 1);
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = text.substr(cut);

  // Every cluster is 0, 1 or 2 cells wide and no wider than its bytes.
  int sum = 0;
  std::size_t bytes = 0;
  forEachCluster(text, [&](std::string_view cluster, int cells) {
    if (cluster.empty() || cells < -1 || cells > 2) std::abort();
    if (cells > static_cast<int>(cluster.size())) std::abort();
    if (cells > 0) sum += cells;
    bytes += cluster.size();
    return true;
  });
  if (bytes != text.size()) std::abort();

  const int whole = lineWidth(text);
  if (whole != sum || whole > static_cast<int>(text.size())) std::abort();
  if (whole > lineWidth(a) + lineWidth(b)) std::abort();

  // A cut fits, is a prefix (plus a reset when it kept escape sequences), and takes everything
  // when everything fits.
  const std::string t = truncate(text, width);
  if (lineWidth(t) > width) std::abort();
  std::string_view kept = t;
  if (kept.ends_with("\x1b[0m") && !text.starts_with(kept)) kept.remove_suffix(4);
  if (!text.starts_with(kept)) std::abort();
  if (whole <= width && kept != text) std::abort();

  // Wrapped lines fit unless one cell alone is wider, and only blanks go missing.
  if (width > 0) {
    const std::string laidOut = styled(text);
    const std::string w = wrap(laidOut, width);
    std::size_t start = 0;
    while (start <= w.size()) {
      std::size_t end = w.find('\n', start);
      if (end == std::string::npos) end = w.size();
      const std::string_view line(w.data() + start, end - start);
      if (lineWidth(line) > std::max(width, widestCell(line))) std::abort();
      start = end + 1;
    }
    if (withoutBlanks(stripAnsi(w)) != withoutBlanks(stripAnsi(laidOut))) std::abort();
  }
  return 0;
}
