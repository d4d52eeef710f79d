// libFuzzer target: the markdown renderer accepts any bytes at any width from 1 to 200; its
// output carries no escape sequences other than its own SGR ones; and prose (paragraphs,
// headings, emphasis, links, lists and quotes, however nested) is wrapped so that no line is
// wider than the width, unless what cannot be broken forbids it: the nesting marks at the start
// of the line and the padding of a title at its end, plus one cell.
//
// Code blocks, HTML blocks, tables and rules are laid out as they are written, not wrapped, so
// the width check runs on the document with the markers of code and HTML ('`', '~', '<',
// indentation by four blanks or a tab) taken out; the rest of the checks run on the bytes as they
// are. Tables are too easy to start for that (a one-column one needs no '|', and a line of odd
// bytes over "-" may begin one), so the check knows them by the box they are drawn in instead, and
// the document's own box-drawing characters are taken out so that only the renderer draws one.
//
// The first byte chooses the width; the rest is the document.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "style/width.h"
#include "tui/markdown.h"

namespace {

using telvor::tui::MarkdownRenderer;

bool isBoxDrawing(std::string_view s) {  // U+2500 to U+257F
  return s.size() >= 3 && s[0] == '\xe2' && (s[1] == '\x94' || s[1] == '\x95') &&
         (static_cast<unsigned char>(s[2]) & 0xc0) == 0x80;
}

std::string withoutCode(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (isBoxDrawing(doc.substr(i))) {
      out.push_back('\'');
      i += 2;
      continue;
    }
    char c = doc[i];
    if (c == '`' || c == '~' || c == '<') c = '\'';
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

void checkEscapes(const std::string& out) {
  std::size_t pos = 0;
  while ((pos = out.find('\x1b', pos)) != std::string::npos) {
    const std::size_t n = telvor::style::escapeLength(out, pos);
    if (n < 3 || out[pos + 1] != '[' || out[pos + n - 1] != 'm') std::abort();
    pos += n;
  }
}

// A blank of the indent stays a blank when the text after it starts with a combining mark: the
// mark leans on the blank and forms one cluster with it.
bool isNestingMark(std::string_view cluster) {
  return cluster.front() == ' ' || cluster == "\u2502" || cluster == "\u2022" || cluster == "\u2713" ||
         cluster == "[" || cluster == "]" || cluster == "." || cluster == ")" ||
         (cluster.size() == 1 && cluster[0] >= '0' && cluster[0] <= '9');
}

// The clusters of a styled line as the terminal shows them: a style sequence ends a cluster, so a
// modifier that follows one (a skin tone after a title's styled padding) stands alone.
template <typename Fn>
void forEachShownCluster(std::string_view line, Fn&& fn) {
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t esc = line.find('\x1b', start);
    if (esc == std::string_view::npos) esc = line.size();
    telvor::style::forEachCluster(line.substr(start, esc - start), fn);
    if (esc == line.size()) break;
    start = esc + std::max<std::size_t>(1, telvor::style::escapeLength(line, esc));
  }
}

// The widest a line may be: the width, or the nesting marks it starts with, the blanks it ends
// with (a title's padding) and its widest cell.
int allowedWidth(std::string_view line, int width) {
  int marks = 0;
  int widest = 0;
  int trailingBlanks = 0;
  bool inMarks = true;
  forEachShownCluster(line, [&](std::string_view cluster, int cells) {
    if (inMarks && isNestingMark(cluster)) {
      marks += cells;
    } else {
      inMarks = false;
      widest = std::max(widest, cells);
      trailingBlanks = cluster == " " ? trailingBlanks + 1 : 0;
    }
    return true;
  });
  return std::max(width, marks + widest + trailingBlanks);
}

// A table's borders and rows, under whatever nesting marks: laid out as written.
bool isTableLine(std::string_view shown) {
  return shown.find("\u250c") != std::string_view::npos ||  // top border
         shown.find("\u251c") != std::string_view::npos ||  // under the header
         shown.find("\u2514") != std::string_view::npos ||  // bottom border
         shown.ends_with("\u2502");                         // a row
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::array<std::unique_ptr<MarkdownRenderer>, 201> renderers;
  const int width = 1 + data[0] % 200;
  auto& renderer = renderers[width];
  if (!renderer) renderer = std::make_unique<MarkdownRenderer>(width);
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);

  checkEscapes(renderer->render(doc));

  const std::string prose = renderer->render(withoutCode(doc));
  checkEscapes(prose);
  std::size_t start = 0;
  while (start <= prose.size()) {
    std::size_t end = prose.find('\n', start);
    if (end == std::string::npos) end = prose.size();
    const std::string_view line(prose.data() + start, end - start);
    const std::string shown = telvor::style::stripAnsi(line);
    const bool rule = shown.ends_with("--------");  // eight dashes at any width
    if (!rule && !isTableLine(shown) && telvor::style::lineWidth(line) > allowedWidth(line, width))
      std::abort();
    start = end + 1;
  }
  return 0;
}
