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
// Colours follow the process's colour profile (none under NO_COLOR).

#include <memory>
#include <string>
#include <string_view>

namespace telvor::tui {

class MarkdownRenderer {
 public:
  // Lines are wrapped at `wordWrap` cells; 0 or less: no wrapping.
  explicit MarkdownRenderer(int wordWrap);
  int wordWrap() const { return wrap_; }

  // The rendered text: blocks separated by blank lines, ending with a newline. Safe to call
  // from several threads at once.
  std::string Render(std::string_view markdown) const;

 private:
  int wrap_;
};

// The renderer for a transcript `width` cells wide: word wrap at width − 4. Never null.
std::shared_ptr<const MarkdownRenderer> newMarkdownRenderer(int width);

}  // namespace telvor::tui
