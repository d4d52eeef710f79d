/*
 * Compares each new view with `lines_`, the record of what the terminal shows, and returns the
 * bytes that close the gap. The caller must write the returned bytes in call order and drop none,
 * since each call assumes the earlier ones took effect. Switching screens swaps the record, and a
 * size change makes the next `frame()` redraw regardless of it.
 */
#include "term/renderer.h"

#include <fmt/format.h>

#include "style/width.h"

namespace telvor::term {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

// Emits nothing for 0: terminals read a count of 0 as 1 and would move the cursor.
void cursorUp(std::string& out, std::size_t n) {
  if (n == 1) {
    out += "\x1b[A";
  } else if (n > 1) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}A", n);
  }
}

void cursorDown(std::string& out, std::size_t n) {
  if (n == 1) {
    out += "\x1b[B";
  } else if (n > 1) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}B", n);
  }
}

}  // namespace

std::string Renderer::start() {
  std::string out;
  out += kHideCursor;
  out += kPasteOn;
  return out;
}

std::string Renderer::finish() {
  std::string out = setMouse(MouseMode::None);
  // Leaving the alternate screen first puts the inline frame back into `lines_`, which the test
  // below reads.
  if (alt_) out += exitAltScreen();
  bool hasContent = false;
  for (const auto& l : lines_) hasContent = hasContent || !l.empty();
  if (hasContent) out += "\r\n";
  lines_.clear();
  out += kPasteOff;
  out += kShowCursor;
  return out;
}

void Renderer::setSize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  repaint_ = true;
}

std::string Renderer::enterAltScreen() {
  if (alt_) return {};
  alt_ = true;
  inlineLines_ = std::move(lines_);
  lines_.clear();
  repaint_ = true;
  return "\x1b[?1049h\x1b[H\x1b[2J";
}

std::string Renderer::exitAltScreen() {
  if (!alt_) return {};
  alt_ = false;
  // The main screen comes back with its cursor on the inline frame's last line.
  lines_ = std::move(inlineLines_);
  inlineLines_.clear();
  repaint_ = true;
  return "\x1b[?1049l";
}

std::string Renderer::setMouse(MouseMode mode) {
  if (mode == mouse_) return {};
  std::string out;
  // The old mode goes off before the new one goes on: both share ?1006, so the reverse order would
  // end with it disabled.
  if (mouse_ == MouseMode::CellMotion) out += "\x1b[?1002l";
  if (mouse_ == MouseMode::AllMotion) out += "\x1b[?1003l";
  if (mouse_ != MouseMode::None) out += "\x1b[?1006l";
  mouse_ = mode;
  if (mode == MouseMode::CellMotion) out += "\x1b[?1002h\x1b[?1006h";
  if (mode == MouseMode::AllMotion) out += "\x1b[?1003h\x1b[?1006h";
  return out;
}

void Renderer::prepareLines(std::string_view view, std::vector<std::string>& out) const {
  out.clear();
  // Only the bottom `height_` lines can show: find where they start without splitting the rest.
  std::size_t start = 0;
  if (height_ > 0) {
    std::size_t end = view.size();
    int count = 0;
    while (true) {
      // With `end` at 0, `end - 1` would wrap around and find the same leading newline again.
      const std::size_t nl = end == 0 ? std::string_view::npos : view.rfind('\n', end - 1);
      ++count;
      if (nl == std::string_view::npos) break;
      // For "a\nb\nc" and a height of 2, the second newline found from the end is at index 1, so
      // `start` is 2 and "b" and "c" remain.
      if (count == height_) {
        start = nl + 1;
        break;
      }
      end = nl;
    }
  }
  std::size_t pos = start;
  while (true) {
    const std::size_t nl = view.find('\n', pos);
    std::string_view line =
        view.substr(pos, nl == std::string_view::npos ? view.size() - pos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (width_ > 0 && style::lineWidth(line) > width_) {
      out.push_back(style::truncate(line, width_));
    } else {
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string Renderer::frame(std::string_view view) {
  prepareLines(view, scratch_);
  std::vector<std::string>& next = scratch_;
  if (!repaint_ && next == lines_) return {};

  std::string out;
  const std::size_t oldCount = lines_.size();
  // To the first line of the frame area.
  if (alt_) {
    out += "\x1b[H";
  } else {
    std::size_t up = oldCount > 0 ? oldCount - 1 : 0;
    // The old frame can be taller than a screen that has shrunk since: 10 old lines at height 6
    // give 5 rows up, not 9.
    if (height_ > 0 && up > static_cast<std::size_t>(height_ - 1))
      up = static_cast<std::size_t>(height_ - 1);
    cursorUp(out, up);
  }
  std::size_t known = oldCount;  // lines of the old frame that the cursor can move through
  if (repaint_) {
    out += alt_ ? "\x1b[2J" : kEraseBelow;
    known = 0;
  }

  std::size_t pendingDown = 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i > 0) {
      // Existing rows are reached by moving down, saved up until a line needs writing. New inline
      // rows need "\r\n", which scrolls at the bottom of the screen where a cursor move would
      // stop.
      if (i < known || alt_) {
        ++pendingDown;
      } else {
        cursorDown(out, pendingDown);
        pendingDown = 0;
        out += "\r\n";
      }
    }
    if (i < known && next[i] == lines_[i]) continue;
    cursorDown(out, pendingDown);
    pendingDown = 0;
    out += '\r';
    out += next[i];
    if (next[i].find('\x1b') != std::string::npos) out += "\x1b[0m";
    // After a full-width line the cursor still sits on the last column, so erasing there would
    // remove the last character.
    if (width_ <= 0 || style::lineWidth(next[i]) < width_) out += kEraseLineRight;
  }
  cursorDown(out, pendingDown);
  if (known > next.size()) {
    // The old frame was taller: clear what is left of it below.
    out += "\x1b[B\r";
    out += kEraseBelow;
    out += "\x1b[A";
  }
  // `next` refers to `scratch_`, so the swap records the new frame and keeps the old buffers for
  // reuse.
  lines_.swap(next);
  repaint_ = false;
  return out;
}

}  // namespace telvor::term
