/*
 * Keeps a selectable list of rows and draws it as a framed box centred in a given area. Opening
 * the list loads the rows and resets the selection; key handling and drawing then share the same
 * rows and index, so the highlighted row is the one Enter returns. view decides how many rows fit,
 * and box picks which ones to show and shortens their labels. Label lengths are first counted in
 * UTF-8 code points, not bytes.
 */
#include "tui/picker.h"

#include <algorithm>

#include "style/style.h"
#include "style/width.h"

namespace telvor::tui {

namespace {

// The prefix of `text` holding its first `n` code points.
std::string_view firstChars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the next code point, so the last kept one retains its
      // continuation bytes: "éa" with n = 1 is cut at byte 2.
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::size_t charCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

void Picker::show(pickerKind k, std::vector<pickerItem> rows) {
  items = std::move(rows);
  kind = k;
  active = true;
  // An index left from a longer list could point past the new rows.
  index = 0;
}

void Picker::clear() {
  items.clear();
  active = false;
}

std::string Picker::title() const {
  switch (kind) {
    case pickerKind::pickerSessions:
      return "Resume Session";
    case pickerKind::pickerAgents:
      return "Select Agent";
  }
  return "Select";
}

Picker::KeyResult Picker::handleKey(const term::KeyMsg& key) {
  if (!active) return {};
  switch (key.type) {
    case term::KeyType::Up:
      if (index > 0) --index;
      return {true, std::nullopt};
    case term::KeyType::Down:
      if (index + 1 < static_cast<std::int64_t>(items.size())) ++index;
      return {true, std::nullopt};
    case term::KeyType::Esc:
      active = false;
      return {true, std::nullopt};
    case term::KeyType::Enter: {
      // The index is 0 even for an empty list, so it is checked against the size before a row is
      // read.
      const auto i = static_cast<std::size_t>(index);
      // The row that tells how many more sessions exist has no id: Enter there does nothing.
      if (i >= items.size() || items[i].id.empty()) return {true, std::nullopt};
      active = false;
      return {true, items[i].id};
    }
    default:
      return {};
  }
}

std::string Picker::view(std::int64_t w, std::int64_t height) const {
  const std::int64_t count = static_cast<std::int64_t>(items.size());
  // Six lines of the box are not rows: two borders, two of padding, the blank line and the hint.
  // At height 12 with 10 rows, 6 are shown. The cap at count keeps the window of box inside the
  // list.
  std::int64_t visible = std::min(std::max<std::int64_t>(height - 6, 3), count);
  std::string out = box(w, visible);
  // On a short or narrow screen (where the hint wraps) the box can outgrow the area; it gives up
  // rows of items first, so the input line and status bar below it stay on the screen.
  const auto tall = [&] {
    return static_cast<std::int64_t>(std::count(out.begin(), out.end(), '\n')) + 1;
  };
  if (tall() > height && visible > 1) {
    // At height 8 three rows make a box of 9 lines, so one row goes and 2 stay.
    visible = std::max<std::int64_t>(1, visible - (tall() - height));
    out = box(w, visible);
  }
  if (tall() > height) {
    // Ends just past the line break that closes the last fitting line; the box is taller than the
    // area here, so each search finds one.
    std::size_t cut = 0;
    for (std::int64_t i = 0; i < std::max<std::int64_t>(height, 1); ++i)
      cut = out.find('\n', cut) + 1;
    out.resize(cut - 1);
  }
  return style::place(static_cast<int>(w), static_cast<int>(height), style::kCenter, style::kCenter,
                      out, look->clusterWidth);
}

std::string Picker::box(std::int64_t w, std::int64_t visible) const {
  const std::int64_t boxWidth = std::clamp<std::int64_t>(w - 4, 30, 70);
  const auto count = static_cast<std::int64_t>(items.size());
  // Scrolls just far enough to make the selected row the last one shown: index 7 with 5 visible
  // gives rows 3 to 7.
  std::int64_t start = index < visible ? 0 : index - visible + 1;
  std::int64_t end = start + visible;
  if (end > count) {
    end = count;
    start = end - visible;
  }
  const Palette& p = look->palette;
  const style::Border& border = look->glyphs.border;
  const style::ClusterWidth& drawn = look->clusterWidth;
  std::string body;
  for (auto i = start; i < end; ++i) {
    std::string label = items[static_cast<std::size_t>(i)].label;
    // In a box of 70 a label may take 62; a longer one keeps 59 and gets three dots.
    if (static_cast<std::int64_t>(charCount(label)) > boxWidth - 8) {
      label = std::string(firstChars(label, static_cast<std::size_t>(boxWidth - 11))) + "...";
    } else if (drawn && look->width(label) > boxWidth - 8) {
      // Few characters can still be many cells on this terminal (wide or emoji clusters).
      label = style::truncate(label, static_cast<int>(boxWidth - 11), drawn) + "...";
    }
    if (i > start) body += '\n';
    body += i == index ? p.accentBoldStyle.render("> " + label) : "  " + label;
  }
  body += "\n\n";
  body += p.dimStyle.render(look->glyphs.pickerHint);
  std::string framed = style::Style()
                           .border(border, p.borderColor)
                           .padding(1, 2)
                           .width(static_cast<int>(boxWidth))
                           .measure(drawn)
                           .render(body);
  const std::string heading = p.accentBoldStyle.render(" " + title() + " ");
  const int titleWidth = look->width(heading);
  std::string rule;
  // Makes the title line as wide as the framed box, boxWidth plus two borders: for 70 and a
  // heading of 14 cells, 2 + 14 + 55 + 1 = 72.
  for (std::int64_t i = 0; i < boxWidth - titleWidth - 1; ++i) rule += border.top;
  const std::string top = p.accentStyle.render(border.topLeft + border.top) + heading +
                          p.accentStyle.render(rule + border.topRight);
  // The first line of the frame, its plain top border, is replaced by the line with the title.
  const std::size_t nl = framed.find('\n');
  return top + (nl == std::string::npos ? std::string() : framed.substr(nl));
}

}  // namespace telvor::tui
