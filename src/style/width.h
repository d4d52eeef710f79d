#pragma once
// Displayed width of terminal text, counted in cells per grapheme cluster.
//
// A cluster is as wide as its first non-zero-width code point; it is 2 cells wide when it holds
// U+FE0F (emoji presentation) or is a pair of regional indicators (a flag). Invalid UTF-8 bytes
// count one cell each. Escape sequences (CSI, OSC, two-byte ESC sequences) count zero, and so do
// other control characters: text is expected to have tabs expanded and controls neutralised first
// (see `base::neutralizeControls`).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace telvor::style {

// Width of one line (newlines are not treated specially: they count zero).
int lineWidth(std::string_view line);

// How one terminal draws a grapheme cluster that is not plain ASCII, given the cells this library
// counts for it (`counted`). Terminals disagree about emoji sequences and ambiguous-width
// characters; an empty function draws every cluster as counted. A cluster never takes more cells
// than it has bytes, whatever the function says.
using ClusterWidth = std::function<int(std::string_view cluster, int counted)>;

// `lineWidth` and `truncate` as a terminal that draws clusters by `drawn` shows them.
int lineWidth(std::string_view line, const ClusterWidth& drawn);
std::string truncate(std::string_view line, int cells, const ClusterWidth& drawn);
int stringWidth(std::string_view text, const ClusterWidth& drawn);
std::string wrap(std::string_view text, int width, const ClusterWidth& drawn);
// The cells `drawn` gives one cluster that this library counts `counted` wide (`counted` itself
// for an escape sequence, plain ASCII or an empty function).
int drawnWidth(const ClusterWidth& drawn, std::string_view cluster, int counted);

// Width of the widest line of `text` (lines separated by "\n"), in cells as `lineWidth` counts
// them: a box-drawing or block character is one cell although it is three bytes.
int stringWidth(std::string_view text);

// The number of bytes of the escape sequence starting at text[pos] (which must be ESC), or of
// the valid prefix of an unterminated one at the end of `text`.
std::size_t escapeLength(std::string_view text, std::size_t pos);

// The longest prefix of `line` that is at most `cells` wide. Escape sequences before the cut are
// kept; if any was kept, "\x1b[0m" is appended so no style leaks past the end.
std::string truncate(std::string_view line, int cells);

// `text` without its escape sequences.
std::string stripAnsi(std::string_view text);

// Splits `text` into lines at most `width` cells wide: at spaces where possible, inside a word
// when the word alone is too wide. Existing newlines are kept; escape sequences are carried
// along (and count zero). A width of 0 or less leaves the text unchanged.
std::string wrap(std::string_view text, int width);

// Calls `fn(cluster, cells)` for each grapheme cluster of `text`, in order, and `fn(seq, -1)`
// for each escape sequence. Returning false from `fn` stops the walk.
template <typename Fn>
void forEachCluster(std::string_view text, Fn&& fn);

// The same clusters in a sequence of code points (as a text field holds its value): the length
// of the cluster that starts at text[pos] (> 0 while pos < text.size()), with its width in
// `cells`. There are no escape sequences here; a control character counts zero.
std::size_t clusterAt(std::u32string_view text, std::size_t pos, int& cells);

namespace detail {
// Decodes one grapheme cluster or escape sequence at text[pos]; sets `cells` (-1 for an escape
// sequence) and returns its byte length (> 0 while pos < text.size()).
std::size_t nextCluster(std::string_view text, std::size_t pos, int& cells);
}  // namespace detail

template <typename Fn>
void forEachCluster(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    int cells = 0;
    const std::size_t n = detail::nextCluster(text, pos, cells);
    if (!fn(text.substr(pos, n), cells)) return;
    pos += n;
  }
}

}  // namespace telvor::style
