/*
 * Lays out markdown as styled terminal lines, both for a finished text and for a reply that is
 * still growing. The text is parsed with cmark-gfm into a tree, which a Renderer walks: blocks
 * joins what block returns for each child, and quotes and lists call blocks again with less width
 * and a higher nesting_. At a fixed depth a loop takes over from this recursion. A render also
 * reports where the last top-level block starts; StreamingMarkdown uses that to keep the output of
 * settled blocks and lay out just the rest on later calls.
 */
#include "tui/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "style/color.h"
#include "style/width.h"
#include "tui/markdown_inline.h"
#include "tui/markdown_table.h"
#include "tui/markdown_text.h"
#include "tui/markdown_wrap.h"

// The extension's node type is exported by the library but not declared in its headers.
extern "C" {
extern cmark_node_type CMARK_NODE_TABLE;
}

namespace telvor::tui {

namespace {

using md::concat;
using md::kPlain;
using md::Run;
using md::styled;
using md::TStyle;

// Lays out one parsed document. It holds references to the style and the width function, so both
// must outlive it; nesting_ is raised and lowered in pairs around each descent.
class Renderer {
 public:
  Renderer(style::ColorProfile profile, const MarkdownStyle& look, const style::ClusterWidth& drawn)
      : profile_(profile), look_(look), drawn_(drawn) {}

  // Each string is one output line without its newline. Unless the container is tight, an empty
  // string separates neighbouring blocks; a block that yields no lines is skipped first, so it
  // leaves no double gap.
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
        md::collectInlines(n, kPlain, look_, runs);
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
        // The table type is a variable given its value when the extension registers, so it cannot
        // be a case label.
        if (t == CMARK_NODE_TABLE) return md::tableLines(n, width, {profile_, look_, drawn_});
        return blocks(n, width, tight);
    }
  }

  // The blocks under a quote or list nested too deep to draw, one after another as if the
  // containers were not there. The walk is iterative: a document can nest containers about as
  // deep as it is long, and one call per level would run out of stack.
  std::vector<std::string> flattened(cmark_node* container, int width, bool tight) {
    std::vector<std::string> out;
    // Holds the caller's value at the bottom, one entry more for each list or quote entered, one
    // less when it is left. back() thus tells whether the next block gets a blank line before it.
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
      // Items are passed over, so their markers are not drawn. None of these types is a list or
      // quote, so block cannot come back here and the recursion stays bounded.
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

  // 0 must stay 0, and a set width must not shrink to it: 3 less 4 gives 1, not -1, so deep
  // nesting in a narrow window still has a width.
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
    md::collectInlines(n, s, look_, runs);
    // "## " and the text stay together on the first line.
    if (level > 1 && runs.size() > first) runs[0].text += ' ';
    if (level > 1) return wrap(runs, width);
    // Level 1: a bar with one cell of padding on each side.
    std::vector<std::string> lines = wrap(runs, narrower(width, 2));
    const std::string pad = styled(" ", s, profile_);
    for (auto& l : lines) l = concat(pad, l, pad);
    return lines;
  }

  // Cuts literal text into lines. A newline ends a line and does not start another, so "a\n\nb\n"
  // gives "a", "" and "b"; null or empty input gives no lines. This text bypasses collectInlines,
  // so it goes through neutralizeControls here.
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
    // An empty code block still takes one line; without it blocks would skip the block altogether.
    if (out.empty()) out.emplace_back("  ");
    return out;
  }

  std::vector<std::string> list(cmark_node* n, int width) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    if (nesting_ >= MarkdownRenderer::kMaxDrawnNesting) return flattened(n, width, tight);
    const char delim = cmark_node_get_list_delim(n) == CMARK_PAREN_DELIM ? ')' : '.';
    // Counts on from the number the list starts with, so a list from 3 shows 3, 4, 5. Task items
    // show a box and do not advance it.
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
      // The text wraps beside the marker, and later lines are indented by its width. "9. " takes 3
      // cells and "10. " takes 4, so the text of item 10 starts one cell further right.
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

  std::vector<std::string> wrap(const std::vector<Run>& runs, int width) const {
    return md::wrapRuns(runs, width, profile_, drawn_);
  }

  style::ColorProfile profile_;
  const MarkdownStyle& look_;
  const style::ClusterWidth& drawn_;
  int nesting_ = 0;  // quotes and list items around the block being laid out
};

std::once_flag gRegisterOnce;

}  // namespace

MarkdownRenderer::MarkdownRenderer(int wordWrap, MarkdownStyle style, style::ClusterWidth drawn)
    : wrap_(wordWrap), style_(std::move(style)), drawn_(std::move(drawn)) {
  // The registry is shared by the whole process, and until it is filled the extensions cannot be
  // found by name. The flag lets the first renderer fill it once, also with several threads.
  std::call_once(gRegisterOnce, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

std::string MarkdownRenderer::render(std::string_view markdown) const {
  std::size_t ignored = 0;
  return render(markdown, ignored);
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
  // A non-empty rendering ends in a newline, so one more makes the blank line: "a\n" and "b\n"
  // give "a\n\nb\n". An empty side adds no gap.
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

std::string MarkdownRenderer::render(std::string_view markdown, std::size_t& lastBlockStart) const {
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
    Renderer r(style::colorProfile(), style_, drawn_);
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
  // Kept output is valid just for a text that still begins with the kept source; another reply, or
  // a changed one, starts over.
  if (text.size() < keptSource_.size() || text.compare(0, keptSource_.size(), keptSource_) != 0) {
    keptSource_.clear();
    kept_.clear();
  }
  // "]:" may belong to a link reference definition, which also changes links in blocks before it.
  // Such a text cannot be laid out in pieces, so it is rendered whole on each call.
  if (text.find("]:") != std::string_view::npos) {
    keptSource_.clear();
    kept_.clear();
    return renderer_->render(text);
  }
  const std::string_view rest = text.substr(keptSource_.size());
  std::size_t lastStart = 0;
  std::string restOut = renderer_->render(rest, lastStart);
  std::string out = joinBlocks(kept_, restOut);
  // Checking a cut costs two more renders, so it waits until the blocks before the last one reach
  // keepThreshold_ bytes.
  if (lastStart > 0 && lastStart >= keepThreshold_) {
    // Keep the blocks before the last one, once their rendering alone is seen to agree.
    const std::string head = renderer_->render(rest.substr(0, lastStart));
    const std::string tail = renderer_->render(rest.substr(lastStart));
    // If the pieces differ from the whole, nothing is kept and a later call tries again.
    // keptSource_ and kept_ grow together, so kept_ stays the rendering of keptSource_.
    if (joinBlocks(head, tail) == restOut) {
      keptSource_.append(rest.substr(0, lastStart));
      kept_ = joinBlocks(kept_, head);
    }
  }
  return out;
}

std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width) {
  // Leaves 4 columns of the given width free: 80 wraps at 76. A width of 4 or less gives no
  // positive value, which render passes on as 0.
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
    // Starts as a copy of the dark style, so the glyphs and anything not set below are shared; a
    // colour added to the dark style also shows here until overridden.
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
