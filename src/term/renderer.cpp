#include "term/renderer.h"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

#include "style/width.h"

namespace telvor::term {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kWrapOff = "\x1b[?7l";
constexpr std::string_view kWrapOn = "\x1b[?7h";
constexpr std::string_view kResetStyle = "\x1b[0m";
constexpr std::string_view kEraseLineRight = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";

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

// To the first column of a row, counted from 0.
void moveToRow(std::string& out, std::size_t row) {
  if (row == 0) {
    out += "\x1b[H";
  } else {
    fmt::format_to(std::back_inserter(out), "\x1b[{}H", row + 1);
  }
}

// Whether some terminal draws the code point two cells wide: wide characters and the emoji
// (pictographs, modifiers, regional indicators), which terminals that do not cluster draw one by
// one. Ambiguous-width characters are not: a terminal that draws them wide is measured so.
bool mayBeWide(utf8proc_int32_t cp) {
  if (utf8proc_charwidth(cp) == 2) return true;
  switch (utf8proc_get_property(cp)->boundclass) {
    case UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC:
    case UTF8PROC_BOUNDCLASS_E_ZWG:
    case UTF8PROC_BOUNDCLASS_E_BASE:
    case UTF8PROC_BOUNDCLASS_E_MODIFIER:
    case UTF8PROC_BOUNDCLASS_E_BASE_GAZ:
    case UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR:
      return true;
    default:
      return false;
  }
}

// The most cells a terminal might give a cluster counted `counted` wide: its wide code points
// drawn one by one, two cells each.
int widestDrawing(std::string_view cluster, int counted) {
  if (cluster.size() == 1) return counted;
  int wide = 0;
  std::size_t pos = 0;
  while (pos < cluster.size()) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(cluster.data() + pos),
                                    static_cast<utf8proc_ssize_t>(cluster.size() - pos), &cp);
    if (n <= 0) {
      ++pos;
      continue;
    }
    if (mayBeWide(cp)) wide += 2;
    pos += static_cast<std::size_t>(n);
  }
  return std::max(counted, wide);
}

}  // namespace

Renderer::Spill Renderer::spill(std::string_view line) const {
  Spill s;
  if (width_ <= 0) return s;
  bool plain = true;
  for (char c : line) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) return s;
  int most = 0;  // the farthest column the cursor might have reached
  std::size_t pos = 0;
  while (pos < line.size()) {
    int counted = 0;
    const std::size_t n = style::detail::nextCluster(line, pos, counted);
    if (counted >= 0) {
      const std::string_view cluster = line.substr(pos, n);
      if (drawn_ && n > 1) counted = std::clamp(drawn_(cluster, counted), 0, static_cast<int>(n));
      const int cells = widestDrawing(cluster, counted);
      if (cells >= 2 && most >= width_ - 1 && s.rows == 0) {
        s.rows = 1;
        s.safe = pos;
      }
      most += cells;
    }
    pos += n;
  }
  if (s.rows > 0) s.rows = std::max(1, (most + width_ - 1) / width_ - 1);
  return s;
}

std::string Renderer::start() {
  std::string out;
  out += kHideCursor;
  out += kPasteOn;
  out += kWrapOff;
  return out;
}

std::string Renderer::finish() {
  std::string out = setMouse(MouseMode::None);
  if (alt_) out += exitAltScreen();
  bool hasContent = false;
  for (const auto& l : lines_) hasContent = hasContent || !l.empty();
  if (hasContent) out += "\r\n";
  lines_.clear();
  out += kPasteOff;
  out += kWrapOn;
  out += kShowCursor;
  return out;
}

void Renderer::setSize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  repaint_ = true;
}

void Renderer::setClusterWidth(style::ClusterWidth drawn) {
  drawn_ = std::move(drawn);
  repaint_ = true;
}

std::string Renderer::enterAltScreen() {
  if (alt_) return {};
  alt_ = true;
  inlineLines_ = std::move(lines_);
  lines_.clear();
  repaint_ = true;
  // Some terminals (rxvt) keep cursor visibility and autowrap per screen: set them on this one.
  std::string out = "\x1b[?1049h";
  out += kHideCursor;
  out += kWrapOff;
  return out;
}

std::string Renderer::exitAltScreen() {
  if (!alt_) return {};
  alt_ = false;
  // The main screen comes back with its cursor on the inline frame's last line.
  lines_ = std::move(inlineLines_);
  inlineLines_.clear();
  repaint_ = true;
  // Cleared first: a terminal without an alternate screen (GNU screen's default) would keep the
  // last frame under the shell's prompt.
  std::string out(kResetStyle);
  out += kClearScreen;
  out += "\x1b[?1049l";
  return out;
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
      const std::size_t nl = end == 0 ? std::string_view::npos : view.rfind('\n', end - 1);
      ++count;
      if (nl == std::string_view::npos) break;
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
    // A cluster takes at least one byte per cell: a line no longer in bytes than the screen is
    // wide always fits.
    if (width_ > 0 && line.size() > static_cast<std::size_t>(width_) &&
        style::lineWidth(line, drawn_) > width_) {
      out.push_back(style::truncate(line, width_, drawn_));
    } else {
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

void Renderer::putLine(std::string& out, std::string_view line) const {
  const bool styled = line.find('\x1b') != std::string_view::npos;
  // On a full row the cursor rests on the last cell, which an erase after the line would take:
  // the row is erased before it instead.
  const bool full = width_ > 0 && line.size() >= static_cast<std::size_t>(width_) &&
                    style::lineWidth(line, drawn_) >= width_;
  if (full) out += kEraseLineRight;
  out += line;
  if (styled) out += kResetStyle;
  if (!full) out += kEraseLineRight;
}

void Renderer::frameAlt(const std::vector<std::string>& next, std::string& out) const {
  const bool full = repaint_;
  if (full) {
    out += kResetStyle;
    out += kHideCursor;
    out += kWrapOff;
    out += kClearScreen;
  }
  const std::size_t rows = height_ > 0 ? static_cast<std::size_t>(height_) : next.size();
  std::size_t redrawUntil = 0;  // rows below a line that may have spilled into them
  for (std::size_t i = 0; i < std::max(next.size(), std::min(redrawUntil, rows)); ++i) {
    const bool spilled = i < redrawUntil;
    if (i >= next.size()) {
      moveToRow(out, i);
      out += kEraseLineRight;
      continue;
    }
    // Rows past the old frame were erased with it; after a clear every row is empty.
    const bool shown = !full && i < lines_.size();
    if (!spilled && (shown ? next[i] == lines_[i] : next[i].empty())) continue;
    std::string_view line = next[i];
    std::string cut;
    if (const Spill s = spill(line); s.rows > 0) {
      if (i + s.rows < rows) {
        redrawUntil = std::max(redrawUntil, i + 1 + static_cast<std::size_t>(s.rows));
      } else {
        // A spill from here would scroll the screen: the line ends before it could.
        cut = std::string(line.substr(0, s.safe));
        line = cut;
      }
    }
    moveToRow(out, i);
    putLine(out, line);
  }
  if (!full && lines_.size() > next.size()) {
    bool below = false;
    for (std::size_t i = next.size(); i < lines_.size(); ++i) below = below || !lines_[i].empty();
    if (below) {
      moveToRow(out, next.size());
      out += kEraseBelow;
    }
  }
}

void Renderer::frameInline(const std::vector<std::string>& next, std::string& out) const {
  // Rows are reached by moves relative to the frame's last line, where the cursor rests; with
  // autowrap off no line can have moved it to another row.
  const std::size_t oldCount = lines_.size();
  std::size_t up = oldCount > 0 ? oldCount - 1 : 0;
  if (height_ > 0 && up > static_cast<std::size_t>(height_ - 1))
    up = static_cast<std::size_t>(height_ - 1);
  cursorUp(out, up);
  std::size_t known = oldCount;  // lines of the old frame that the cursor can move through
  if (repaint_) {
    out += '\r';
    out += kHideCursor;
    out += kWrapOff;
    out += kEraseBelow;
    known = 0;
  }
  std::size_t pendingDown = 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i > 0) {
      if (i < known) {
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
    // Inline, a spill could move the cursor off the row the next moves start from, or scroll
    // the screen: a line that might spill ends before it could.
    if (const Spill s = spill(next[i]); s.rows > 0) {
      putLine(out, std::string_view(next[i]).substr(0, s.safe));
    } else {
      putLine(out, next[i]);
    }
  }
  cursorDown(out, pendingDown);
  if (known > next.size()) {
    // The old frame was taller: clear what is left of it below.
    out += "\x1b[B\r";
    out += kEraseBelow;
    out += "\x1b[A";
  }
}

std::string Renderer::frame(std::string_view view) {
  prepareLines(view, scratch_);
  std::vector<std::string>& next = scratch_;
  if (!repaint_ && next == lines_) return {};
  std::string out;
  if (alt_) {
    frameAlt(next, out);
  } else {
    frameInline(next, out);
  }
  lines_.swap(next);
  repaint_ = false;
  return out;
}

}  // namespace telvor::term
