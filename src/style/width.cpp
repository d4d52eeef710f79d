/*
 * Measures, cuts and wraps terminal text in cells instead of bytes. The basic step takes one
 * grapheme cluster or escape sequence at a position and reports its length and its cells, with -1
 * cells marking an escape sequence. Widths, truncation and the breaking of long words all work in
 * these units, so a cluster is never split. A caller may pass a ClusterWidth function to replace
 * the counted widths; an empty one leaves them as they are.
 */
#include "style/width.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

namespace telvor::style {

namespace {

constexpr unsigned char kEsc = 0x1b;

// Two of these code points in a row form a flag, which ClusterWalk counts as two cells.
bool isRegionalIndicator(utf8proc_int32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

// Decodes the code point at text[pos]; 0 bytes when the sequence is invalid.
std::size_t decode(std::string_view text, std::size_t pos, utf8proc_int32_t& cp) {
  cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  // On invalid input utf8proc returns a negative length. Callers take the 0 as a sign to treat the
  // byte as standing alone.
  if (n <= 0 || cp < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace

// Expects ESC at text[pos] and returns the bytes up to the end of its sequence: "\x1b[31m" gives
// 5. A sequence cut off by the end of the text reaches to that end.
std::size_t escapeLength(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  if (pos + 1 >= size) return size - pos;
  const auto c = static_cast<unsigned char>(text[pos + 1]);
  std::size_t i = pos + 2;
  if (c == '[') {
    while (i < size && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x3f)
      ++i;
    // A byte that cannot end the sequence is left out of it, so a newline after a broken sequence
    // remains part of the text.
    if (i < size && static_cast<unsigned char>(text[i]) >= 0x40 &&
        static_cast<unsigned char>(text[i]) <= 0x7e)
      ++i;
    return i - pos;
  }
  // These introduce string sequences, which run to BEL or ESC backslash. Their payload, such as
  // the address in a hyperlink, therefore takes up no cells.
  if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    while (i < size) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == 0x07) return i + 1 - pos;
      // An ESC without a backslash starts another sequence, so this one ends just before it.
      if (b == kEsc) return (i + 1 < size && text[i + 1] == '\\') ? i + 2 - pos : i - pos;
      ++i;
    }
    return size - pos;
  }
  if (c >= 0x20 && c <= 0x7e) {
    // Goes back to the byte after ESC, since that byte may itself be an intermediate: "\x1b(B" is
    // 3 bytes long.
    i = pos + 1;
    while (i < size && static_cast<unsigned char>(text[i]) >= 0x20 &&
           static_cast<unsigned char>(text[i]) <= 0x2f)
      ++i;
    if (i < size && static_cast<unsigned char>(text[i]) >= 0x30 &&
        static_cast<unsigned char>(text[i]) <= 0x7e)
      ++i;
    return i - pos;
  }
  // Before a control or non-ASCII byte, ESC stands alone and the next byte is read as ordinary
  // text.
  return 1;
}

namespace {

// One grapheme cluster as it grows code point by code point: where it ends and how wide it is.
class ClusterWalk {
 public:
  explicit ClusterWalk(utf8proc_int32_t first)
      : width_(first < 0x20 || (first >= 0x7f && first < 0xa0) ? 0 : utf8proc_charwidth(first)),
        emoji_(first == 0xFE0F),
        regional_(isRegionalIndicator(first) ? 1 : 0),
        prev_(first) {}

  // Takes `cp` into the cluster when it continues it; false when a new cluster starts there.
  bool extend(utf8proc_int32_t cp) {
    // The state carries over from one pair of code points to the next, so code points must be
    // passed in text order, each once. After a false the walk is over, and the next cluster needs
    // a new one.
    if (utf8proc_grapheme_break_stateful(prev_, cp, &state_)) return false;
    // A cluster that starts with zero width takes the width of a later code point. The lower bound
    // leaves the line feed of a CR LF pair at zero.
    if (width_ == 0 && cp >= 0xa0) width_ = utf8proc_charwidth(cp);
    if (cp == 0xFE0F) emoji_ = true;
    if (isRegionalIndicator(cp)) ++regional_;
    prev_ = cp;
    return true;
  }

  // Later code points add no width, so "e" with a combining accent stays at 1 cell. The exceptions
  // are the emoji variation selector U+FE0F, which makes a heart such as U+2764 two cells wide,
  // and a pair of regional indicators.
  int cells() const { return (emoji_ || regional_ == 2) ? 2 : width_; }

 private:
  int width_;
  bool emoji_;
  int regional_;
  utf8proc_int32_t prev_;
  utf8proc_int32_t state_ = 0;
};

}  // namespace

namespace detail {

// The position must lie inside the text. At least one byte is always consumed, which lets loops
// built on this come to an end.
std::size_t nextCluster(std::string_view text, std::size_t pos, int& cells) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b == kEsc) {
    cells = -1;
    const std::size_t n = escapeLength(text, pos);
    return n == 0 ? 1 : n;
  }
  if (b < 0x80) {
    if (b < 0x20 || b == 0x7f) {
      cells = 0;
      return 1;
    }
    // Printable ASCII followed by ASCII (or the end) is a cluster of its own.
    if (pos + 1 >= text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80) {
      cells = 1;
      return 1;
    }
  }
  utf8proc_int32_t first = -1;
  std::size_t n = decode(text, pos, first);
  if (n == 0) {
    cells = 1;  // an invalid byte
    return 1;
  }
  ClusterWalk walk(first);
  std::size_t end = pos + n;
  while (end < text.size()) {
    if (static_cast<unsigned char>(text[end]) == kEsc) break;
    utf8proc_int32_t cp = -1;
    const std::size_t m = decode(text, end, cp);
    // An invalid byte ends the cluster and is counted on its own by the next call, as one cell.
    if (m == 0 || !walk.extend(cp)) break;
    end += m;
  }
  cells = walk.cells();
  return end - pos;
}

}  // namespace detail

// Unlike nextCluster, this knows no escape sequences: ESC is a control character of zero cells and
// what follows it counts as text. The position must lie inside the text.
std::size_t clusterAt(std::u32string_view text, std::size_t pos, int& cells) {
  const char32_t first = text[pos];
  // Below U+0300 nothing joins a cluster but CR LF: a break between any two other such code
  // points.
  if (first < 0x300 && first != U'\r' && (pos + 1 >= text.size() || text[pos + 1] < 0x300)) {
    cells = first < 0x20 || (first >= 0x7f && first < 0xa0)
                ? 0
                : utf8proc_charwidth(static_cast<utf8proc_int32_t>(first));
    return 1;
  }
  ClusterWalk walk(static_cast<utf8proc_int32_t>(first));
  std::size_t end = pos + 1;
  while (end < text.size() && walk.extend(static_cast<utf8proc_int32_t>(text[end]))) ++end;
  cells = walk.cells();
  return end - pos;
}

int lineWidth(std::string_view line) {
  int total = 0;
  std::size_t pos = 0;
  const std::size_t size = line.size();
  while (pos < size) {
    const auto b = static_cast<unsigned char>(line[pos]);
    // Fast path for runs of printable ASCII.
    if (b >= 0x20 && b < 0x7f &&
        (pos + 1 >= size || static_cast<unsigned char>(line[pos + 1]) < 0x80)) {
      ++total;
      ++pos;
      continue;
    }
    int cells = 0;
    pos += detail::nextCluster(line, pos, cells);
    // Escape sequences report -1, which must not be subtracted from the total: "\x1b[1mab\x1b[0m"
    // is 2 cells wide.
    if (cells > 0) total += cells;
  }
  return total;
}

namespace {

// Calls drawn without testing it, so callers must make sure it is not empty. Escape sequences and
// single ASCII bytes keep their counted width and never reach it.
int drawnCells(const ClusterWidth& drawn, std::string_view cluster, int counted) {
  if (counted < 0) return counted;
  if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) return counted;
  const int cells = drawn(cluster, counted);
  // The lower bound matters most: a negative answer would make a visible cluster look like an
  // escape sequence to the callers.
  return std::clamp(cells, 0, static_cast<int>(cluster.size()));
}

// The clusters of `line` that fit in `cells`, each as wide as `widthOf(cluster, counted)` says
// (negative for an escape sequence, which is kept); styling is reset after a cut styled line.
template <typename WidthOf>
std::string truncateBy(std::string_view line, int cells, WidthOf widthOf) {
  std::string out;
  out.reserve(line.size());
  int used = 0;
  bool sawEscape = false;
  forEachCluster(line, [&](std::string_view cluster, int counted) {
    const int w = widthOf(cluster, counted);
    if (w < 0) {
      sawEscape = true;
      out.append(cluster);
      return true;
    }
    // A cluster that would cross the limit is dropped whole, so the result can be narrower than
    // asked: "a" and a two-cell character cut to 2 cells leave just "a".
    if (used + w > cells) return false;
    used += w;
    out.append(cluster);
    return true;
  });
  // Added whenever a sequence was seen, even if nothing was cut, because the line's own reset may
  // lie beyond the cut.
  if (sawEscape) out += "\x1b[0m";
  return out;
}

}  // namespace

int drawnWidth(const ClusterWidth& drawn, std::string_view cluster, int counted) {
  if (!drawn) return counted;
  return drawnCells(drawn, cluster, counted);
}

int lineWidth(std::string_view line, const ClusterWidth& drawn) {
  // The plain overload also has a fast path for ASCII, and drawnCells must not be called with an
  // empty function.
  if (!drawn) return lineWidth(line);
  int total = 0;
  forEachCluster(line, [&](std::string_view cluster, int counted) {
    const int cells = drawnCells(drawn, cluster, counted);
    if (cells > 0) total += cells;
    return true;
  });
  return total;
}

std::string truncate(std::string_view line, int cells, const ClusterWidth& drawn) {
  if (!drawn) return truncate(line, cells);
  return truncateBy(line, cells, [&](std::string_view cluster, int counted) {
    return drawnCells(drawn, cluster, counted);
  });
}

int stringWidth(std::string_view text) {
  return stringWidth(text, ClusterWidth{});
}

// Gives the widest line, not the sum of the lines. Newlines are cut out before measuring, and an
// empty text gives 0.
int stringWidth(std::string_view text, const ClusterWidth& drawn) {
  int widest = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    const int w = lineWidth(
        text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start), drawn);
    if (w > widest) widest = w;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return widest;
}

std::string truncate(std::string_view line, int cells) {
  return truncateBy(line, cells, [](std::string_view, int counted) { return counted; });
}

// Uses the same escapeLength as the measuring code, so exactly the sequences that count as zero
// cells are removed. Other control characters stay.
std::string stripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t esc = text.find('\x1b', pos);
    if (esc == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, esc - pos));
    const std::size_t n = escapeLength(text, esc);
    pos = esc + (n == 0 ? 1 : n);
  }
  return out;
}

namespace {

// Appends `word` to `out`, breaking it into pieces no wider than `width`; `col` is the cell
// count of the current output line and is updated.
void appendHardWrapped(std::string& out, std::string_view word, int width, int& col,
                       const ClusterWidth& drawn) {
  forEachCluster(word, [&](std::string_view cluster, int counted) {
    const int w = drawnWidth(drawn, cluster, counted);
    // The test for col > 0 puts a cluster wider than the whole line on a line of its own without a
    // blank line before it. Escape sequences and zero-width clusters never cause a break. At width
    // 4, "abcdefghij" becomes "abcd", "efgh", "ij" and leaves col at 2.
    if (w > 0 && col + w > width && col > 0) {
      out.push_back('\n');
      col = 0;
    }
    out.append(cluster);
    if (w > 0) col += w;
    return true;
  });
}

void wrapLine(std::string& out, std::string_view line, int width, const ClusterWidth& drawn) {
  // A line that fits is copied with its spaces unchanged.
  if (lineWidth(line, drawn) <= width) {
    out.append(line);
    return;
  }
  int col = 0;
  bool first = true;
  std::size_t start = 0;
  // The bound includes size() so that a trailing space still yields a last, empty word. Runs of
  // spaces likewise give empty words, which keeps each space that fits.
  while (start <= line.size()) {
    std::size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) sp = line.size();
    const std::string_view word = line.substr(start, sp - start);
    const int w = lineWidth(word, drawn);
    if (!first) {
      // The space is written only if the next word fits after it; otherwise the newline replaces
      // it. At width 8, "one two three" fills 7 cells with "one two", and "three" would need 13,
      // so it moves to the next line.
      if (col + 1 + w <= width) {
        out.push_back(' ');
        ++col;
      } else {
        out.push_back('\n');
        col = 0;
      }
    }
    if (col + w <= width) {
      out.append(word);
      col += w;
    } else {
      // Reached only by a word wider than a full line. It always starts at column 0, since the
      // check above has already broken the line before it.
      appendHardWrapped(out, word, width, col, drawn);
    }
    first = false;
    start = sp + 1;
  }
}

}  // namespace

std::string wrap(std::string_view text, int width) {
  return wrap(text, width, ClusterWidth{});
}

std::string wrap(std::string_view text, int width, const ClusterWidth& drawn) {
  // Without a positive width there is nothing to wrap to, so the text comes back unchanged.
  if (width <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // Existing newlines are kept and each line is wrapped separately, starting again at column 0.
    wrapLine(out,
             text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start),
             width, drawn);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace telvor::style
