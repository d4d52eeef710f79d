#pragma once
// The markdown renderer of agent replies: cmark-gfm (tables, strikethrough, autolinks,
// task lists) rendered to ANSI terminal text in a dark theme, document margin 0, word-wrapped by
// cell width.
//
// Look: headings in bold blue with "## " prefixes (level 1 as a coloured bar), bold, italic,
// strikethrough, inline code in red on dark grey, fenced code blocks indented by two cells in
// grey (not wrapped: the terminal clips them), bulleted "• ", numbered and task ("[✓] ", "[ ] ")
// lists with hanging indents, block quotes behind "│ ", links as their text followed by the
// address, images as "Image: alt →" and the address, tables drawn with box-drawing lines (columns
// shrunk and cells wrapped to fit), and rules. Text from the reply never carries escape
// sequences of its own into the output: control characters are shown as visible symbols.
// Colours follow the process's colour profile (none under NO_COLOR); which colours and glyphs
// is the renderer's `MarkdownStyle` (a dark one, its light counterpart, and either with ASCII
// glyphs for terminals that draw ambiguous-width characters two cells wide).

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "style/width.h"

namespace telvor::tui {

// One text style of a reply: xterm 256-colour indices (-1: none) and attributes.
struct MarkdownTextStyle {
  short fg = -1;
  short bg = -1;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  bool operator==(const MarkdownTextStyle&) const = default;
};

// How replies look: the style of each element and the glyphs they are drawn with.
struct MarkdownStyle {
  MarkdownTextStyle heading, h1, h6, code, codeBlock, ruleStyle, quoteBarStyle, tableBorder,
      linkText, linkURL, imageText, imageURL, taskTicked;

  struct Box {
    std::string horizontal = "─", vertical = "│";
    std::string topLeft = "┌", topMid = "┬", topRight = "┐";
    std::string midLeft = "├", midMid = "┼", midRight = "┤";
    std::string bottomLeft = "└", bottomMid = "┴", bottomRight = "┘";
  };
  std::string bullet = "• ";
  std::string quoteBar = "│";
  std::string tick = "✓";
  std::string imageArrow = " →";  // after an image's alt text
  std::string rule = "--------";
  Box table;
};

// The dark style; its light counterpart, whose colours read on a white background.
const MarkdownStyle& darkMarkdownStyle();
const MarkdownStyle& lightMarkdownStyle();
// `style` drawn with ASCII glyphs only ("* " bullets, "|" bars, "+", "-" and "|" for tables).
MarkdownStyle withNarrowGlyphs(MarkdownStyle style);

class MarkdownRenderer {
 public:
  // Lines are wrapped at `wordWrap` cells; 0 or less: no wrapping. Widths are measured as
  // `drawn` says (empty: as the width library counts them), so that tables line up on a
  // terminal that draws emoji sequences differently.
  explicit MarkdownRenderer(int wordWrap, MarkdownStyle style = darkMarkdownStyle(),
                            style::ClusterWidth drawn = {});
  int wordWrap() const { return wrap_; }

  // The rendered text: blocks separated by blank lines, ending with a newline. Safe to call
  // from several threads at once.
  std::string render(std::string_view markdown) const;

  // As render(markdown), and `lastBlockStart` becomes the byte offset of the line on which the
  // document's last top-level block begins when the document has two or more top-level blocks,
  // the earlier ones end on earlier lines and that line is complete; otherwise 0.
  std::string render(std::string_view markdown, std::size_t& lastBlockStart) const;

  // Quotes and lists nested deeper than this are laid out without their bars, markers and
  // indents: each level copies every line under it, so drawing them all would take time and
  // memory growing with the cube of the nesting, and no terminal is wide enough to show them.
  static constexpr int kMaxDrawnNesting = 32;

  // How many documents this renderer has rendered (both overloads count).
  std::size_t renders() const { return renders_.load(std::memory_order_relaxed); }

 private:
  int wrap_;
  MarkdownStyle style_;
  style::ClusterWidth drawn_;
  mutable std::atomic<std::size_t> renders_{0};
};

// Renders a document that only grows at its end (a reply as it streams in) without rendering
// all of it again each time: top-level blocks that a later block has closed are rendered once
// and kept, and only the rest is rendered on each call. The output is always exactly
// `renderer->render(text)`.
//
// A block is kept only after checking that rendering the text before the last block and the
// last block on their own gives the same output as rendering them together. Link reference
// definitions reach across blocks, so text that may hold one ("]:") is always rendered whole.
class StreamingMarkdown {
 public:
  // Kept blocks are only worth their checks once this much text lies before the last block.
  static constexpr std::size_t kKeepThreshold = 4096;

  StreamingMarkdown() = default;
  explicit StreamingMarkdown(std::shared_ptr<const MarkdownRenderer> renderer,
                             std::size_t keepThreshold = kKeepThreshold)
      : renderer_(std::move(renderer)), keepThreshold_(keepThreshold) {}

  // renderer()->render(text). Calls normally pass text that extends the previous call's; text
  // that does not start with the kept source drops the cache.
  std::string render(std::string_view text);

  const std::shared_ptr<const MarkdownRenderer>& renderer() const { return renderer_; }
  // Bytes of the source whose rendering is kept.
  std::size_t keptBytes() const { return keptSource_.size(); }

 private:
  std::shared_ptr<const MarkdownRenderer> renderer_;
  std::size_t keepThreshold_ = kKeepThreshold;
  std::string keptSource_;
  std::string kept_;  // rendering of keptSource_, "" when none
};

// The renderer for a transcript `width` cells wide: word wrap at width − 4. Never null.
std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width);
// The same in a given style, measuring as `drawn` says.
std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width, MarkdownStyle style,
                                                            style::ClusterWidth drawn);

}  // namespace telvor::tui
