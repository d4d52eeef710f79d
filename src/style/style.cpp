/*
 * Lays out terminal text as blocks of lines: a Style colours, wraps, pads, aligns and frames one
 * text, and the free functions stack, join and place finished blocks. Lines are cut with
 * splitLines and measured with lineWidth, which counts escape sequences as zero cells, so rendered
 * output can be passed on to the layout helpers. The colour profile is read while rendering, not
 * when a style is built, so one Style can give different output after setColorProfile.
 */
#include "style/style.h"

#include <algorithm>

#include "style/width.h"

namespace telvor::style {

namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  if (times <= 0) return out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// A negative count gives an empty string, so callers can pass a difference of widths unchecked.
std::string spaces(int n) {
  return n > 0 ? std::string(static_cast<std::size_t>(n), ' ') : "";
}

// Splits a gap into its left and right parts for a position.
std::pair<int, int> splitGap(int gap, Position pos) {
  switch (pos) {
    case Position::Start:
      return {0, gap};
    case Position::End:
      return {gap, 0};
    case Position::Center:
      break;
  }
  // An odd cell goes to the right or bottom: a gap of 5 splits into 2 and 3.
  const int left = gap / 2;
  return {left, gap - left};
}

}  // namespace

const Border& roundedBorder() {
  static const Border b{"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
  return b;
}

// The views point into the text, which must outlive them. A trailing newline yields a last empty
// line, so "a\n" gives two lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

Style Style::foreground(std::string_view hex) const {
  Style s = *this;
  // A malformed colour also clears one set earlier, since the empty result overwrites it.
  s.fg_ = parseHex(hex);
  return s;
}
Style Style::bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::width(int cells) const {
  Style s = *this;
  s.width_ = cells < 0 ? 0 : cells;
  return s;
}
Style Style::align(Position horizontal) const {
  Style s = *this;
  s.align_ = horizontal;
  return s;
}
Style Style::padding(int vertical, int horizontal) const {
  return padding(vertical, horizontal, vertical, horizontal);
}
Style Style::padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = top < 0 ? 0 : top;
  s.padRight_ = right < 0 ? 0 : right;
  s.padBottom_ = bottom < 0 ? 0 : bottom;
  s.padLeft_ = left < 0 ? 0 : left;
  return s;
}
Style Style::measure(ClusterWidth drawn) const {
  Style s = *this;
  s.drawn_ = std::move(drawn);
  return s;
}
Style Style::border(const Border& border, std::string_view hexColor) const {
  Style s = *this;
  s.border_ = border;
  // With an empty or malformed colour the border is still drawn, only without colour.
  s.borderFg_ = hexColor.empty() ? std::nullopt : parseHex(hexColor);
  return s;
}

// Bold with the colour 108, 142, 191 gives "1;38;2;108;142;191" in true colour. Without colour
// only the "1" remains, as the profile affects nothing but the foreground.
std::string Style::sgrParams() const {
  std::string p;
  auto add = [&p](std::string_view v) {
    // Skipping empty parts avoids a stray semicolon, as a terminal reads an empty parameter as 0,
    // which resets all attributes.
    if (v.empty()) return;
    if (!p.empty()) p.push_back(';');
    p.append(v);
  };
  if (bold_) add("1");
  if (italic_) add("3");
  if (underline_) add("4");
  if (fg_) add(foregroundParams(*fg_, colorProfile()));
  return p;
}

// Each line opens and closes its own sequence, so that padding, borders or neighbouring blocks
// added beside it later do not take on its attributes.
std::string applySgr(std::string_view text, std::string_view params) {
  if (params.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    if (line.empty()) continue;
    out += "\x1b[";
    out.append(params);
    out.push_back('m');
    out.append(line);
    out += "\x1b[0m";
  }
  return out;
}

std::string Style::render(std::string_view input) const {
  // Tabs and carriage returns first, as every width below counts cells.
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c == '\t') {
      // A tab is four spaces wherever it stands, not a jump to the next tab stop.
      text += "    ";
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  if (width_ > 0) {
    // Padding counts towards the width: width 20 with 2 cells on either side wraps at 16. If
    // padding uses up the whole width, the text is not wrapped and the block grows to its widest
    // line.
    const int wrapAt = width_ - padLeft_ - padRight_;
    if (wrapAt > 0) text = wrap(text, wrapAt, drawn_);
  }
  // Attributes are applied after wrapping, so that each wrapped line carries its own sequence, and
  // before padding, so that an underline does not run through the added spaces.
  text = applySgr(text, sgrParams());

  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    lines.push_back(spaces(padLeft_) + std::string(line) + spaces(padRight_));
  }
  // Padding lines start out empty. With them there are at least two lines, so the alignment below
  // always runs and fills them with spaces.
  if (padTop_ > 0) lines.insert(lines.begin(), static_cast<std::size_t>(padTop_), std::string());
  if (padBottom_ > 0)
    lines.insert(lines.end(), static_cast<std::size_t>(padBottom_), std::string());

  // Alignment: every line padded to the wider of the width and the widest line.
  if (width_ > 0 || lines.size() > 1) {
    int widest = width_;
    std::vector<int> widths;
    widths.reserve(lines.size());
    for (const auto& l : lines) {
      widths.push_back(lineWidth(l, drawn_));
      if (widths.back() > widest) widest = widths.back();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line is aligned by itself: with a widest of 10, a centred line of 7 cells gets 1
      // space on the left and 2 on the right.
      auto [left, right] = splitGap(widest - widths[i], align_);
      if (left > 0 || right > 0) lines[i] = spaces(left) + lines[i] + spaces(right);
    }
  }

  if (border_) {
    // Measured again because a single line without a set width skips the alignment above.
    int inner = 0;
    for (const auto& l : lines) inner = std::max(inner, lineWidth(l, drawn_));
    const std::string params =
        borderFg_ ? foregroundParams(*borderFg_, colorProfile()) : std::string();
    // Border pieces are painted apart from the content, whose own resets would otherwise end the
    // border colour in the middle of a row.
    auto paint = [&params](const std::string& s) { return applySgr(s, params); };
    std::vector<std::string> boxed;
    boxed.reserve(lines.size() + 2);
    // The top piece is repeated once for each inner cell, so it has to be one cell wide for the
    // corners to line up; the same holds for the bottom piece.
    boxed.push_back(paint(border_->topLeft + repeat(border_->top, inner) + border_->topRight));
    const std::string left = paint(border_->left), right = paint(border_->right);
    for (auto& l : lines) {
      // The sides come on top of the width: width 20 with one-cell sides gives a box of 22 cells.
      boxed.push_back(left + l + spaces(inner - lineWidth(l, drawn_)) + right);
    }
    boxed.push_back(
        paint(border_->bottomLeft + repeat(border_->bottom, inner) + border_->bottomRight));
    lines = std::move(boxed);
  }

  std::string out;
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string joinVertical(Position pos, const std::vector<std::string>& blocks,
                         const ClusterWidth& drawn) {
  std::vector<std::string_view> lines;
  for (const auto& b : blocks) {
    // The lines are views into the blocks, which stay alive through the call. An empty block still
    // adds one blank line.
    for (auto l : splitLines(b)) lines.push_back(l);
  }
  std::vector<int> widths;
  int widest = 0;
  for (auto l : lines) {
    widths.push_back(lineWidth(l, drawn));
    widest = std::max(widest, widths.back());
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    auto [left, right] = splitGap(widest - widths[i], pos);
    out += spaces(left);
    out.append(lines[i]);
    out += spaces(right);
  }
  return out;
}

// Widths here are the library's own counts, as this function takes no measuring function.
std::string joinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string_view>> cols;
  std::vector<int> colWidths;
  std::size_t rows = 0;
  for (const auto& b : blocks) {
    cols.push_back(splitLines(b));
    colWidths.push_back(stringWidth(b));
    rows = std::max(rows, cols.back().size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out.push_back('\n');
    for (std::size_t c = 0; c < cols.size(); ++c) {
      std::string_view l = r < cols[c].size() ? cols[c][r] : std::string_view();
      out.append(l);
      // The last column is not filled, so rows may end unevenly. Joining "ab\nc" with "x" gives
      // "abx", then "c" and one space that holds the column's width.
      if (c + 1 < cols.size()) out += spaces(colWidths[c] - lineWidth(l));
    }
  }
  return out;
}

std::string placeHorizontal(int width, Position pos, std::string_view text,
                            const ClusterWidth& drawn) {
  auto lines = splitLines(text);
  std::vector<int> widths;
  int content = 0;
  for (auto l : lines) {
    widths.push_back(lineWidth(l, drawn));
    content = std::max(content, widths.back());
  }
  const int gap = width - content;
  // Text that already fills the width is returned untouched, so its shorter lines are not padded
  // either.
  if (gap <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + lines.size() * static_cast<std::size_t>(gap + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // The sum equals width less this line's own width, so every line ends up exactly width cells
    // wide. Lines are centred one by one: in 10 cells, a line of 6 gets 2 on each side and a line
    // of 4 gets 3.
    auto [left, right] = splitGap(gap + content - widths[i], pos);
    out += spaces(left);
    out.append(lines[i]);
    out += spaces(right);
  }
  return out;
}

std::string placeVertical(int height, Position pos, std::string_view text,
                          const ClusterWidth& drawn) {
  const int contentHeight = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  const int gap = height - contentHeight;
  if (gap <= 0) return std::string(text);
  // Filler lines are as wide as the widest line of the text, so the area stays an even block.
  const std::string empty = spaces(stringWidth(text, drawn));
  auto [top, bottom] = splitGap(gap, pos);
  std::string out;
  for (int i = 0; i < top; ++i) {
    out += empty;
    out.push_back('\n');
  }
  out.append(text);
  for (int i = 0; i < bottom; ++i) {
    // The newline comes before the filler here and after it above the text, so the result has
    // exactly height lines and no trailing newline.
    out.push_back('\n');
    out += empty;
  }
  return out;
}

std::string place(int width, int height, Position h, Position v, std::string_view text,
                  const ClusterWidth& drawn) {
  // The width is settled first, so the filler lines are measured from the widened text.
  return placeVertical(height, v, placeHorizontal(width, h, text, drawn), drawn);
}

}  // namespace telvor::style
