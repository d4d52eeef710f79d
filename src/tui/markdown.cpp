#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "style/color.h"
#include "style/width.h"

// The extensions' node types are exported by the library but not declared in its headers.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace telvor::tui {

namespace {

using TStyle = MarkdownTextStyle;

constexpr TStyle kPlain{};

// Writes the SGR sequence of `s` under the colour profile; nothing for a plain style.
void appendSgr(std::string& out, const TStyle& s, style::ColorProfile profile) {
  char buf[64];
  char* p = buf;
  auto param = [&](std::string_view v) {
    if (p != buf) *p++ = ';';
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  auto number = [&](int v) { p = std::to_chars(p, buf + sizeof buf, v).ptr; };
  if (s.bold) param("1");
  if (s.italic) param("3");
  if (s.underline) param("4");
  if (s.strike) param("9");
  if (profile != style::ColorProfile::NoColor) {
    if (s.fg >= 0) {
      param("38;5;");
      number(s.fg);
    }
    if (s.bg >= 0) {
      param("48;5;");
      number(s.bg);
    }
  }
  if (p == buf) return;
  out += "\x1b[";
  out.append(buf, static_cast<std::size_t>(p - buf));
  out += 'm';
}

bool isPlain(const TStyle& s, style::ColorProfile profile) {
  if (s.bold || s.italic || s.underline || s.strike) return false;
  return profile == style::ColorProfile::NoColor || (s.fg < 0 && s.bg < 0);
}

// Builds one styled line, switching styles only where they change.
class LineBuilder {
 public:
  explicit LineBuilder(style::ColorProfile profile) : profile_(profile) {}

  void add(std::string_view text, const TStyle& s) {
    if (text.empty()) return;
    const bool plain = isPlain(s, profile_);
    if (!(open_ && s == cur_) && !(plain && !open_)) {
      if (open_) line_ += "\x1b[0m";
      open_ = !plain;
      cur_ = s;
      if (open_) appendSgr(line_, s, profile_);
    }
    line_.append(text);
  }
  std::string take() {
    if (open_) line_ += "\x1b[0m";
    open_ = false;
    std::string out = std::move(line_);
    line_.clear();
    return out;
  }
  bool empty() const { return line_.empty(); }

 private:
  style::ColorProfile profile_;
  std::string line_;
  TStyle cur_;
  bool open_ = false;
};

std::string styled(std::string_view text, const TStyle& s, style::ColorProfile profile) {
  LineBuilder b(profile);
  b.add(text, s);
  return b.take();
}

TStyle merge(TStyle base, const TStyle& over) {
  if (over.fg >= 0) base.fg = over.fg;
  if (over.bg >= 0) base.bg = over.bg;
  base.bold = base.bold || over.bold;
  base.italic = base.italic || over.italic;
  base.underline = base.underline || over.underline;
  base.strike = base.strike || over.strike;
  return base;
}

// Inline content: styled runs of text; a run with `hardBreak` ends the line.
struct Run {
  std::string text;
  TStyle style;
  bool hardBreak = false;
  bool pad = false;  // the first and last characters are padding that sticks to the text
};

// Text that is safe to print: no controls, no escape sequences, valid UTF-8. The answer's own
// text keeps its bidirectional controls (right-to-left writing uses them); an address never has
// a use for them (they are not allowed in one) and loses them, so that what it shows is where
// it leads.
std::string safeText(const char* text, const base::NeutralizeOptions& options) {
  if (text == nullptr) return {};
  const std::string_view t(text);
  bool clean = true;
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b >= 0x80) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(t);
  return base::neutralizeControls(t, options);
}

std::string literalOf(cmark_node* node) {
  return safeText(cmark_node_get_literal(node), base::kLaidOutAnswerLine);
}

std::string urlOf(cmark_node* node) {
  return safeText(cmark_node_get_url(node), base::kLaidOutLine);
}

// a + b + c without temporaries (g++ 12 warns falsely on chained string additions).
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

// Inline content is walked with cmark's iterator rather than by recursion: emphasis and images
// nest as deep as the text is long, and one call per level would run out of stack.

// The plain text of a node's inline content (alt text, link text comparison).
void plainText(cmark_node* node, std::string& out) {
  cmark_iter* it = cmark_iter_new(node);
  for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
    cmark_node* c = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || c == node) continue;
    const auto t = cmark_node_get_type(c);
    if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_HTML_INLINE) {
      out += literalOf(c);
    } else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  cmark_iter_free(it);
}

void collectInlines(cmark_node* parent, const TStyle& base, const MarkdownStyle& look,
                    std::vector<Run>& runs) {
  // The inline containers entered so far, with their style and the runs that follow them.
  struct Open {
    cmark_node* node;
    TStyle style;
    std::vector<Run> after;
  };
  std::vector<Open> open;
  auto cur = [&]() -> const TStyle& { return open.empty() ? base : open.back().style; };
  cmark_iter* it = cmark_iter_new(parent);
  for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
    cmark_node* n = cmark_iter_get_node(it);
    if (n == parent) continue;
    if (ev == CMARK_EVENT_EXIT) {
      if (!open.empty() && open.back().node == n) {
        for (auto& r : open.back().after) runs.push_back(std::move(r));
        open.pop_back();
      }
      continue;
    }
    const auto t = cmark_node_get_type(n);
    switch (t) {
      case CMARK_NODE_TEXT:
        runs.push_back(Run{literalOf(n), cur()});
        break;
      case CMARK_NODE_SOFTBREAK:
        runs.push_back(Run{" ", cur()});
        break;
      case CMARK_NODE_LINEBREAK:
        runs.push_back(Run{"", cur(), true});
        break;
      case CMARK_NODE_CODE:
        // Padded into a chip where it has a background; plain text has no padding.
        if (style::colorProfile() == style::ColorProfile::NoColor) {
          runs.push_back(Run{literalOf(n), cur()});
        } else {
          runs.push_back(Run{concat(" ", literalOf(n), " "), merge(cur(), look.code), false, true});
        }
        break;
      case CMARK_NODE_HTML_INLINE:
        runs.push_back(Run{literalOf(n), cur()});
        break;
      case CMARK_NODE_EMPH:
        open.push_back(Open{n, merge(cur(), TStyle{-1, -1, false, true}), {}});
        break;
      case CMARK_NODE_STRONG:
        open.push_back(Open{n, merge(cur(), TStyle{-1, -1, true}), {}});
        break;
      case CMARK_NODE_LINK: {
        const std::string url = urlOf(n);
        std::string text;
        plainText(n, text);
        // An address written as its own text is shown once, as the address.
        const std::string written = safeText(cmark_node_get_url(n), base::kLaidOutAnswerLine);
        const bool sameAsURL = text == written || concat("mailto:", text) == written;
        if (sameAsURL) {
          runs.push_back(Run{url, merge(cur(), look.linkURL)});
          cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
          break;
        }
        Open link{n, merge(cur(), look.linkText), {}};
        if (!url.empty() && url[0] != '#') {
          link.after.push_back(Run{" ", cur()});
          link.after.push_back(Run{url, merge(cur(), look.linkURL)});
        }
        open.push_back(std::move(link));
        break;
      }
      case CMARK_NODE_IMAGE: {
        std::string alt;
        plainText(n, alt);
        runs.push_back(Run{concat("Image: ", alt, look.imageArrow), merge(cur(), look.imageText)});
        const std::string url = urlOf(n);
        if (!url.empty()) {
          runs.push_back(Run{" ", cur()});
          runs.push_back(Run{url, merge(cur(), look.imageURL)});
        }
        cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
        break;
      }
      default:
        if (t == CMARK_NODE_STRIKETHROUGH) {
          open.push_back(Open{n, merge(cur(), TStyle{-1, -1, false, false, false, true}), {}});
        } else {
          open.push_back(Open{n, cur(), {}});
        }
        break;
    }
  }
  cmark_iter_free(it);
}

// A piece of a word: text without spaces, with the spaces that precede it.
struct Seg {
  std::string_view text;
  const TStyle* style;
  int width;
  int spaces;
  const TStyle* spaceStyle;
  bool hardBreak;
};

// Word-wraps runs into lines at most `width` cells wide (no limit when width <= 0).
std::vector<std::string> wrapRuns(const std::vector<Run>& runs, int width,
                                  style::ColorProfile profile, const style::ClusterWidth& drawn) {
  std::vector<Seg> segs;
  segs.reserve(runs.size() * 4);
  int pendingSpaces = 0;
  const TStyle* spaceStyle = &kPlain;
  for (const Run& r : runs) {
    if (r.hardBreak) {
      segs.push_back(Seg{{}, &r.style, 0, 0, &kPlain, true});
      pendingSpaces = 0;
      continue;
    }
    const std::string_view t(r.text);
    auto isSeparator = [&](std::size_t i) {
      return t[i] == ' ' && !(r.pad && (i == 0 || i + 1 == t.size()));
    };
    std::size_t pos = 0;
    while (pos < t.size()) {
      if (isSeparator(pos)) {
        if (pendingSpaces == 0) spaceStyle = &r.style;
        ++pendingSpaces;
        ++pos;
        continue;
      }
      std::size_t end = pos + 1;
      while (end < t.size() && !isSeparator(end)) ++end;
      const std::string_view word = t.substr(pos, end - pos);
      segs.push_back(
          Seg{word, &r.style, style::lineWidth(word, drawn), pendingSpaces, spaceStyle, false});
      pendingSpaces = 0;
      pos = end;
    }
  }

  std::vector<std::string> lines;
  LineBuilder line(profile);
  int lineW = 0;
  bool lineStarted = false;
  auto flush = [&] {
    lines.push_back(line.take());
    lineW = 0;
    lineStarted = false;
  };
  std::size_t i = 0;
  while (i < segs.size()) {
    if (segs[i].hardBreak) {
      flush();
      ++i;
      continue;
    }
    // A word: this segment and the ones glued to it.
    std::size_t j = i + 1;
    int wordW = segs[i].width;
    while (j < segs.size() && !segs[j].hardBreak && segs[j].spaces == 0) {
      wordW += segs[j].width;
      ++j;
    }
    int spaces = lineStarted ? segs[i].spaces : 0;
    if (width > 0 && lineStarted && lineW + spaces + wordW > width) {
      flush();
      spaces = 0;
    }
    if (spaces > 0) {
      line.add(std::string(static_cast<std::size_t>(spaces), ' '), *segs[i].spaceStyle);
      lineW += spaces;
    }
    for (std::size_t k = i; k < j; ++k) {
      const Seg& s = segs[k];
      if (width <= 0 || lineW + s.width <= width) {
        line.add(s.text, *s.style);
        lineW += s.width;
        continue;
      }
      // Too wide for a line of its own: split between clusters.
      style::forEachCluster(s.text, [&](std::string_view cluster, int counted) {
        const int w = style::drawnWidth(drawn, cluster, counted);
        if (w > 0 && lineW + w > width && lineW > 0) flush();
        line.add(cluster, *s.style);
        if (w > 0) lineW += w;
        return true;
      });
    }
    lineStarted = true;
    i = j;
  }
  if (lineStarted || !line.empty() || lines.empty()) flush();
  return lines;
}

class Renderer {
 public:
  Renderer(int wrap, style::ColorProfile profile, const MarkdownStyle& look,
           const style::ClusterWidth& drawn)
      : wrap_(wrap), profile_(profile), look_(look), drawn_(drawn) {}

  std::vector<std::string> blocks(cmark_node* parent, int width, bool tight) {
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* n = cmark_node_first_child(parent); n; n = cmark_node_next(n)) {
      std::vector<std::string> lines = block(n, width, tight);
      if (lines.empty()) continue;
      if (first) {
        out = std::move(lines);  // a container's only child costs nothing, however deep
        first = false;
        continue;
      }
      if (!tight) out.emplace_back();
      for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  std::vector<std::string> block(cmark_node* n, int width, bool tight) {
    const auto t = cmark_node_get_type(n);
    switch (t) {
      case CMARK_NODE_PARAGRAPH: {
        std::vector<Run> runs;
        collectInlines(n, kPlain, look_, runs);
        return wrap(runs, width);
      }
      case CMARK_NODE_HEADING:
        return heading(n, width);
      case CMARK_NODE_CODE_BLOCK:
        return codeBlock(cmark_node_get_literal(n));
      case CMARK_NODE_HTML_BLOCK: {
        std::vector<std::string> out;
        for (auto l : splitLiteral(cmark_node_get_literal(n))) out.push_back(std::move(l));
        return out;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        return {styled(look_.rule, look_.ruleStyle, profile_)};
      case CMARK_NODE_BLOCK_QUOTE: {
        if (nesting_ >= MarkdownRenderer::kMaxDrawnNesting) return flattened(n, width, false);
        const std::string bar = styled(look_.quoteBar, look_.quoteBarStyle, profile_);
        ++nesting_;
        std::vector<std::string> inner = blocks(n, narrower(width, 2), false);
        --nesting_;
        for (auto& l : inner) l = l.empty() ? bar : concat(bar, " ", l);
        return inner;
      }
      case CMARK_NODE_LIST:
        return list(n, width);
      case CMARK_NODE_ITEM:
        return blocks(n, width, tight);
      default:
        if (t == CMARK_NODE_TABLE) return table(n, width);
        return blocks(n, width, tight);
    }
  }

  // The blocks under a quote or list nested too deep to draw, one after another as if the
  // containers were not there. The walk is iterative: a document can nest containers about as
  // deep as it is long, and one call per level would run out of stack.
  std::vector<std::string> flattened(cmark_node* container, int width, bool tight) {
    std::vector<std::string> out;
    std::vector<bool> tightness{tight};  // of the innermost list or quote around the walk
    cmark_iter* it = cmark_iter_new(container);
    for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
      cmark_node* n = cmark_iter_get_node(it);
      const auto t = cmark_node_get_type(n);
      if (n == container) continue;
      if (t == CMARK_NODE_LIST || t == CMARK_NODE_BLOCK_QUOTE) {
        if (ev == CMARK_EVENT_ENTER) {
          tightness.push_back(t == CMARK_NODE_LIST && cmark_node_get_list_tight(n) != 0);
        } else {
          tightness.pop_back();
        }
        continue;
      }
      const bool leaf = t == CMARK_NODE_PARAGRAPH || t == CMARK_NODE_HEADING ||
                        t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK ||
                        t == CMARK_NODE_THEMATIC_BREAK || t == CMARK_NODE_TABLE;
      if (!leaf || ev != CMARK_EVENT_ENTER) continue;
      std::vector<std::string> lines = block(n, width, tightness.back());
      cmark_iter_reset(it, n, CMARK_EVENT_EXIT);  // its inlines or rows are done
      if (lines.empty()) continue;
      if (!out.empty() && !tightness.back()) out.emplace_back();
      for (auto& l : lines) out.push_back(std::move(l));
    }
    cmark_iter_free(it);
    return out;
  }

  static int narrower(int width, int by) {
    if (width <= 0) return 0;
    return std::max(1, width - by);
  }

  std::vector<std::string> heading(cmark_node* n, int width) {
    const int level = cmark_node_get_heading_level(n);
    const TStyle s = level == 1 ? look_.h1 : level == 6 ? look_.h6 : look_.heading;
    std::vector<Run> runs;
    if (level > 1) runs.push_back(Run{std::string(static_cast<std::size_t>(level), '#'), s});
    const std::size_t first = runs.size();
    collectInlines(n, s, look_, runs);
    // "## " and the text stay together on the first line.
    if (level > 1 && runs.size() > first) runs[0].text += ' ';
    if (level > 1) return wrap(runs, width);
    // Level 1: a bar with one cell of padding on each side.
    std::vector<std::string> lines = wrap(runs, narrower(width, 2));
    const std::string pad = styled(" ", s, profile_);
    for (auto& l : lines) l = concat(pad, l, pad);
    return lines;
  }

  std::vector<std::string> splitLiteral(const char* literal) {
    std::vector<std::string> out;
    std::string text = base::neutralizeControls(literal ? literal : "", base::kLaidOutAnswer);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::vector<std::string> codeBlock(const char* literal) {
    std::vector<std::string> out = splitLiteral(literal);
    for (auto& l : out) l = concat("  ", styled(l, look_.codeBlock, profile_));
    if (out.empty()) out.emplace_back("  ");
    return out;
  }

  std::vector<std::string> list(cmark_node* n, int width) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    if (nesting_ >= MarkdownRenderer::kMaxDrawnNesting) return flattened(n, width, tight);
    const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
    int number = cmark_node_get_list_start(n);
    std::vector<std::string> out;
    bool first = true;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker;
      std::string markerStyled;
      const char* typeString = cmark_node_get_type_string(item);
      if (typeString != nullptr && std::strcmp(typeString, "tasklist") == 0) {
        const bool checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
        const std::string box = checked ? concat("[", look_.tick, "]") : "[ ]";
        marker = concat(box, " ");
        markerStyled = checked ? concat(styled(box, look_.taskTicked, profile_), " ") : marker;
      } else if (ordered) {
        marker = concat(std::to_string(number++), std::string_view(&delim, 1), " ");
        markerStyled = marker;
      } else {
        marker = look_.bullet;
        markerStyled = marker;
      }
      const int mw = style::lineWidth(marker, drawn_);
      ++nesting_;
      std::vector<std::string> inner = blocks(item, narrower(width, mw), tight);
      --nesting_;
      if (inner.empty()) inner.emplace_back();
      if (!first && !tight) out.emplace_back();
      first = false;
      const std::string indent(static_cast<std::size_t>(mw), ' ');
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (i == 0) {
          out.push_back(concat(markerStyled, inner[i]));
        } else {
          out.push_back(inner[i].empty() ? std::string() : concat(indent, inner[i]));
        }
      }
    }
    return out;
  }

  std::vector<std::string> table(cmark_node* n, int width) {
    const int cols = cmark_gfm_extensions_get_table_columns(n);
    if (cols <= 0) return {};
    const uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(n);
    struct Row {
      std::vector<std::vector<Run>> cells;
      bool header = false;
    };
    std::vector<Row> rows;
    std::vector<int> natural(static_cast<std::size_t>(cols), 1);
    // The widest cluster of each column: no wrapping makes a column narrower than that.
    std::vector<int> unbreakable(static_cast<std::size_t>(cols), 1);
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
      Row row;
      row.header = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
      row.cells.resize(static_cast<std::size_t>(cols));
      int c = 0;
      for (cmark_node* cell = cmark_node_first_child(r); cell && c < cols;
           cell = cmark_node_next(cell), ++c) {
        auto& runs = row.cells[static_cast<std::size_t>(c)];
        collectInlines(cell, row.header ? TStyle{-1, -1, true} : kPlain, look_, runs);
        int w = 0;
        int& widestCluster = unbreakable[static_cast<std::size_t>(c)];
        for (const auto& run : runs) {
          style::forEachCluster(run.text, [&](std::string_view cluster, int counted) {
            const int cells = style::drawnWidth(drawn_, cluster, counted);
            if (cells > 0) {
              w += cells;
              widestCluster = std::max(widestCluster, cells);
            }
            return true;
          });
        }
        natural[static_cast<std::size_t>(c)] = std::max(natural[static_cast<std::size_t>(c)], w);
      }
      rows.push_back(std::move(row));
    }
    // Shrink the widest columns until the table fits.
    std::vector<int> widths = natural;
    if (width > 0) {
      const int chrome = 3 * cols + 1;
      int total = 0;
      for (int w : widths) total += w;
      while (total + chrome > width) {
        // The first of the widest columns that can still give up a cell.
        int* widest = nullptr;
        for (std::size_t c = 0; c < widths.size(); ++c) {
          if (widths[c] <= std::max(3, unbreakable[c])) continue;
          if (widest == nullptr || widths[c] > *widest) widest = &widths[c];
        }
        if (widest == nullptr) break;
        --*widest;
        --total;
      }
    }
    const MarkdownStyle::Box& box = look_.table;
    auto border = [&](const std::string& left, const std::string& mid, const std::string& right) {
      std::string s = left;
      for (int c = 0; c < cols; ++c) {
        if (c > 0) s += mid;
        for (int k = 0; k < widths[static_cast<std::size_t>(c)] + 2; ++k) s += box.horizontal;
      }
      s += right;
      return styled(s, look_.tableBorder, profile_);
    };
    const std::string bar = styled(box.vertical, look_.tableBorder, profile_);
    std::vector<std::string> out;
    out.push_back(border(box.topLeft, box.topMid, box.topRight));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::vector<std::string>> cellLines(static_cast<std::size_t>(cols));
      std::size_t height = 1;
      for (int c = 0; c < cols; ++c) {
        auto& runs = rows[r].cells[static_cast<std::size_t>(c)];
        cellLines[static_cast<std::size_t>(c)] =
            runs.empty() ? std::vector<std::string>{""}
                         : wrap(runs, widths[static_cast<std::size_t>(c)]);
        height = std::max(height, cellLines[static_cast<std::size_t>(c)].size());
      }
      for (std::size_t h = 0; h < height; ++h) {
        std::string line = bar;
        for (int c = 0; c < cols; ++c) {
          const auto& lines = cellLines[static_cast<std::size_t>(c)];
          const std::string cell = h < lines.size() ? lines[h] : std::string();
          const int gap =
              std::max(0, widths[static_cast<std::size_t>(c)] - style::lineWidth(cell, drawn_));
          const uint8_t align = aligns ? aligns[c] : 0;
          int left = 0;
          if (align == 'r') left = gap;
          if (align == 'c') left = gap / 2;
          line += ' ';
          line.append(static_cast<std::size_t>(left), ' ');
          line += cell;
          line.append(static_cast<std::size_t>(gap - left), ' ');
          line += ' ';
          line += bar;
        }
        out.push_back(std::move(line));
      }
      if (rows[r].header && r + 1 < rows.size())
        out.push_back(border(box.midLeft, box.midMid, box.midRight));
    }
    out.push_back(border(box.bottomLeft, box.bottomMid, box.bottomRight));
    return out;
  }

  std::vector<std::string> wrap(const std::vector<Run>& runs, int width) const {
    return wrapRuns(runs, width, profile_, drawn_);
  }

  int wrap_;
  style::ColorProfile profile_;
  const MarkdownStyle& look_;
  const style::ClusterWidth& drawn_;
  int nesting_ = 0;  // quotes and list items around the block being laid out
};

std::once_flag gRegisterOnce;

}  // namespace

MarkdownRenderer::MarkdownRenderer(int wordWrap, MarkdownStyle style, style::ClusterWidth drawn)
    : wrap_(wordWrap), style_(std::move(style)), drawn_(std::move(drawn)) {
  std::call_once(gRegisterOnce, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

std::string MarkdownRenderer::Render(std::string_view markdown) const {
  std::size_t ignored = 0;
  return Render(markdown, ignored);
}

namespace {

// Byte offset of the start of 1-based line `line` ("\n", "\r\n" and "\r" end lines, as for
// the parser); the text's size when it has fewer lines.
std::size_t lineOffset(std::string_view text, int line) {
  std::size_t pos = 0;
  for (int l = 1; l < line; ++l) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) return text.size();
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return pos;
}

// Joins two renderings of consecutive top-level blocks the way one document joins its blocks.
std::string joinBlocks(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back('\n');
  out.append(b);
  return out;
}

}  // namespace

std::string MarkdownRenderer::Render(std::string_view markdown, std::size_t& lastBlockStart) const {
  renders_.fetch_add(1, std::memory_order_relaxed);
  lastBlockStart = 0;
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_VALIDATE_UTF8);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  if (doc != nullptr) {
    Renderer r(wrap_, style::colorProfile(), style_, drawn_);
    const auto lines = r.blocks(doc, wrap_ > 0 ? wrap_ : 0, false);
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size() + 1;
    out.reserve(total);
    for (const auto& l : lines) {
      out += l;
      out += '\n';
    }
    cmark_node* last = cmark_node_last_child(doc);
    cmark_node* before = last != nullptr ? cmark_node_previous(last) : nullptr;
    if (before != nullptr) {
      const int line = cmark_node_get_start_line(last);
      // The line that opened the last block must be complete: a partial line can still
      // turn into something that continues the block before it ("|" into a table row).
      const std::size_t offset = line > 1 ? lineOffset(markdown, line) : 0;
      if (offset > 0 && cmark_node_get_end_line(before) < line &&
          markdown.find_first_of("\r\n", offset) != std::string_view::npos) {
        lastBlockStart = offset;
      }
    }
    cmark_node_free(doc);
  }
  cmark_parser_free(parser);
  return out;
}

std::string StreamingMarkdown::render(std::string_view text) {
  if (!renderer_) return std::string(text);
  if (text.size() < keptSource_.size() || text.compare(0, keptSource_.size(), keptSource_) != 0) {
    keptSource_.clear();
    kept_.clear();
  }
  if (text.find("]:") != std::string_view::npos) {
    keptSource_.clear();
    kept_.clear();
    return renderer_->Render(text);
  }
  const std::string_view rest = text.substr(keptSource_.size());
  std::size_t lastStart = 0;
  std::string restOut = renderer_->Render(rest, lastStart);
  std::string out = joinBlocks(kept_, restOut);
  if (lastStart > 0 && lastStart >= keepThreshold_) {
    // Keep the blocks before the last one, once their rendering alone is seen to agree.
    const std::string head = renderer_->Render(rest.substr(0, lastStart));
    const std::string tail = renderer_->Render(rest.substr(lastStart));
    if (joinBlocks(head, tail) == restOut) {
      keptSource_.append(rest.substr(0, lastStart));
      kept_ = joinBlocks(kept_, head);
    }
  }
  return out;
}

std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width) {
  return std::make_shared<const MarkdownRenderer>(width - 4);
}

std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width, MarkdownStyle style,
                                                            style::ClusterWidth drawn) {
  return std::make_shared<const MarkdownRenderer>(width - 4, std::move(style), std::move(drawn));
}

const MarkdownStyle& darkMarkdownStyle() {
  static const MarkdownStyle style = [] {
    MarkdownStyle s;
    s.heading = {39, -1, true};
    s.h1 = {228, 63, true};
    s.h6 = {35};
    s.code = {203, 236};
    s.codeBlock = {244};
    s.ruleStyle = {240};
    s.quoteBarStyle = {240};
    s.tableBorder = {240};
    s.linkText = {35, -1, true};
    s.linkURL = {30, -1, false, false, true};
    s.imageText = {243};
    s.imageURL = {212, -1, false, false, true};
    s.taskTicked = {35};
    return s;
  }();
  return style;
}

// The same roles darkened to read on a white background: text 4.5:1, the rule and the bars 3:1.
const MarkdownStyle& lightMarkdownStyle() {
  static const MarkdownStyle style = [] {
    MarkdownStyle s = darkMarkdownStyle();
    s.heading = {25, -1, true};
    s.h1 = {230, 62, true};
    s.h6 = {28};
    s.code = {124, 254};
    s.codeBlock = {242};
    s.ruleStyle = {245};
    s.quoteBarStyle = {245};
    s.tableBorder = {245};
    s.linkText = {28, -1, true};
    s.linkURL = {23, -1, false, false, true};
    s.imageText = {242};
    s.imageURL = {162, -1, false, false, true};
    s.taskTicked = {28};
    return s;
  }();
  return style;
}

MarkdownStyle withNarrowGlyphs(MarkdownStyle style) {
  style.bullet = "* ";
  style.quoteBar = "|";
  style.tick = "x";
  style.imageArrow = " ->";
  style.table = MarkdownStyle::Box{"-", "|", "+", "+", "+", "+", "+", "+", "+", "+", "+"};
  return style;
}

}  // namespace telvor::tui
