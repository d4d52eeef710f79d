#pragma once
// Terminal styles: a small value type in the manner of a CSS box.
//
// A `Style` holds an optional hex foreground colour, bold, a width with horizontal alignment,
// padding and an optional rounded border with its own colour. `render(text)` applies them in
// this order: tabs expanded, text wrapped to the width less the padding, colour and bold applied
// to each line, padding added, lines aligned (padded with spaces to the width, or to the widest
// line), border drawn around. Styles are immutable once built: the setters return a changed copy,
// so one style can be shared by threads.
//
// Layout helpers: `joinVertical` stacks blocks, `place` centres a block in an area.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "style/color.h"
#include "style/width.h"

namespace telvor::style {

// Horizontal or vertical position: 0 left/top, 0.5 centre, 1 right/bottom.
enum class Position { Start, Center, End };
constexpr Position kLeft = Position::Start;
constexpr Position kRight = Position::End;
constexpr Position kTop = Position::Start;
constexpr Position kBottom = Position::End;
constexpr Position kCenter = Position::Center;

struct Border {
  std::string top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight;
};

// "─", "│", "╭", "╮", "╰", "╯".
const Border& roundedBorder();

class Style {
 public:
  Style() = default;

  // A hex colour such as "#6c8ebf"; a malformed one means no colour.
  Style foreground(std::string_view hex) const;
  Style bold(bool on = true) const;
  Style italic(bool on = true) const;
  Style underline(bool on = true) const;
  // Total width of the text area including padding (not the border); 0 means none.
  Style width(int cells) const;
  Style align(Position horizontal) const;
  Style padding(int vertical, int horizontal) const;
  Style padding(int top, int right, int bottom, int left) const;
  Style border(const Border& border, std::string_view hexColor = {}) const;
  // Widths (wrapping, alignment, the border) as a terminal that draws clusters by `drawn` shows
  // them; empty: as this library counts them.
  Style measure(ClusterWidth drawn) const;

  std::string render(std::string_view text) const;

  // The SGR parameters of the text attributes under the current colour profile ("1;38;2;..."),
  // empty when the style has none.
  std::string sgrParams() const;

 private:
  std::optional<Rgb> fg_;
  bool bold_ = false, italic_ = false, underline_ = false;
  int width_ = 0;
  Position align_ = kLeft;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  std::optional<Border> border_;
  std::optional<Rgb> borderFg_;
  ClusterWidth drawn_;
};

// Applies raw SGR parameters to each line of `text` ("\x1b[<params>m" + line + "\x1b[0m");
// empty parameters leave the text unchanged.
std::string applySgr(std::string_view text, std::string_view params);

// Stacks blocks top to bottom; every line is padded with spaces to the widest line, aligned by
// `pos`.
// Widths are measured as `drawn` says, where given (see Style::measure).
std::string joinVertical(Position pos, const std::vector<std::string>& blocks,
                         const ClusterWidth& drawn = {});
// Places blocks side by side, top-aligned; shorter blocks are padded with blank lines.
std::string joinHorizontal(const std::vector<std::string>& blocks);

// Places `text` in an area `width` cells wide and `height` lines tall, filled with spaces. A
// block wider (taller) than the area is left as it is in that direction.
std::string place(int width, int height, Position h, Position v, std::string_view text,
                  const ClusterWidth& drawn = {});
std::string placeHorizontal(int width, Position pos, std::string_view text,
                            const ClusterWidth& drawn = {});
std::string placeVertical(int height, Position pos, std::string_view text,
                          const ClusterWidth& drawn = {});

// Splits at "\n" (an empty text is one empty line).
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace telvor::style
