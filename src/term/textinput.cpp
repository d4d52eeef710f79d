#include "term/textinput.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "style/width.h"
#include "term/key.h"

namespace telvor::term {

namespace {

std::atomic<int> gNextId{1};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string toUtf8(std::u32string_view s) {
  std::string out;
  // A lower bound, as each character takes at least one byte.
  out.reserve(s.size());
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

// Decodes text for insertion: tabs and line breaks become spaces, other controls and invalid
// bytes are dropped.
// At most `limit` characters are made: a paste far beyond a field's limit costs no more than the
// characters it can hold (a remote user's 64 MiB paste on the sign-in screen would otherwise take
// four times that in code points).
std::u32string sanitize(std::string_view text, std::size_t limit = std::u32string::npos) {
  std::u32string out;
  out.reserve(std::min(text.size(), limit));
  std::size_t pos = 0;
  bool lastCR = false;
  while (pos < text.size() && out.size() < limit) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x20 && b < 0x7f) {
      // A run of printable ASCII.
      std::size_t end = pos + 1;
      const std::size_t runEnd = std::min(text.size(), pos + (limit - out.size()));
      while (end < runEnd && static_cast<unsigned char>(text[end]) >= 0x20 &&
             static_cast<unsigned char>(text[end]) < 0x7f)
        ++end;
      out.append(text.begin() + static_cast<std::ptrdiff_t>(pos),
                 text.begin() + static_cast<std::ptrdiff_t>(end));
      pos = end;
      lastCR = false;
      continue;
    }
    if (b < 0x80) {
      ++pos;
      // The '\r' of a CRLF pair has already produced a space, so "a\r\nb" becomes "a b", while
      // "\r\n\n" still gives two spaces.
      if (b == '\n' && lastCR) {
        lastCR = false;
        continue;
      }
      lastCR = b == '\r';
      if (b == '\t' || b == '\n' || b == '\r') {
        out.push_back(U' ');
      } else if (b >= 0x20 && b != 0x7f) {
        out.push_back(b);
      }
      continue;
    }
    lastCR = false;
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    // Skips a single byte, so decoding picks up again at the next valid character instead of
    // losing what follows.
    if (n <= 0 || cp < 0) {
      ++pos;
      continue;
    }
    pos += static_cast<std::size_t>(n);
    // C1 controls are valid UTF-8 here, but a terminal may act on them.
    if (cp >= 0x80 && cp < 0xa0) continue;
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

bool isSpace(char32_t c) {
  return c == U' ' || c == 0x3000 || c == 0xa0;
}

// The longest prefix of `runes` that ends at a cluster boundary and holds at most `limit` code
// points. `runes` may hold one code point beyond the limit, which tells whether the limit falls
// inside a cluster.
std::size_t wholeClusters(std::u32string_view runes, std::size_t limit) {
  if (runes.size() <= limit) return runes.size();
  std::size_t end = 0;
  while (end < runes.size()) {
    int cells = 0;
    const std::size_t next = end + style::clusterAt(runes, end, cells);
    if (next > limit) break;
    end = next;
  }
  return end;
}

// Text for insertion at most `limit` code points long, cut only between clusters.
std::u32string sanitizeWhole(std::string_view text, std::size_t limit) {
  if (limit == std::u32string::npos) return sanitize(text);
  std::u32string runes = sanitize(text, limit + 1);
  runes.resize(wholeClusters(runes, limit));
  return runes;
}

}  // namespace

TextInput::TextInput() : id_(gNextId++) {}

void TextInput::segment() {
  starts_.clear();
  simple_ = std::all_of(value_.begin(), value_.end(), [](char32_t c) { return c < 0x300; });
  if (simple_) return;
  starts_.reserve(value_.size());
  const std::size_t n = value_.size();
  for (std::size_t i = 0; i < n;) {
    starts_.push_back(static_cast<int>(i));
    // Below U+0300 each code point is a cluster of its own (the value holds no CR).
    if (value_[i] < 0x300 && (i + 1 == n || value_[i + 1] < 0x300)) {
      ++i;
      continue;
    }
    int cells = 0;
    i += style::clusterAt(value_, i, cells);
  }
}

int TextInput::clusterCount() const {
  return simple_ ? static_cast<int>(value_.size()) : static_cast<int>(starts_.size());
}

int TextInput::clusterStart(int k) const {
  if (simple_ || k >= static_cast<int>(starts_.size())) {
    return simple_ ? k : static_cast<int>(value_.size());
  }
  return starts_[static_cast<std::size_t>(k)];
}

int TextInput::clusterOf(int pos) const {
  if (simple_) return pos;
  if (pos >= static_cast<int>(value_.size())) return static_cast<int>(starts_.size());
  return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) -
         1;
}

int TextInput::clusterCells(int k) const {
  if (echoMode != EchoMode::Normal) return 1;
  const std::u32string_view all(value_);
  const auto from = static_cast<std::size_t>(clusterStart(k));
  int cells = 0;
  style::clusterAt(all.substr(0, static_cast<std::size_t>(clusterStart(k + 1))), from, cells);
  return cells;
}

bool TextInput::spaceCluster(int k) const {
  return isSpace(value_[static_cast<std::size_t>(clusterStart(k))]);
}

void TextInput::setValue(std::string_view value) {
  value_ = sanitizeWhole(
      value, charLimit > 0 ? static_cast<std::size_t>(charLimit) : std::u32string::npos);
  segment();
  pos_ = static_cast<int>(value_.size());
  offset_ = 0;
  fitOffset();
}

std::string TextInput::value() const {
  return toUtf8(value_);
}

void TextInput::setCursor(int pos) {
  pos_ = clusterStart(clusterOf(std::clamp(pos, 0, static_cast<int>(value_.size()))));
  fitOffset();
}

Cmd TextInput::focus() {
  focused_ = true;
  cursorVisible_ = true;
  return blinkCmd();
}

void TextInput::blur() {
  focused_ = false;
  ++blinkTag_;  // stops the blinking
}

Cmd TextInput::blink() {
  return [](std::stop_token) -> Msg { return InitialBlinkMsg{}; };
}

Cmd TextInput::blinkCmd() {
  const int id = id_, tag = ++blinkTag_;
  return Tick(blinkSpeed, [id, tag](std::chrono::steady_clock::time_point) -> Msg {
    return CursorBlinkMsg{id, tag};
  });
}

void TextInput::insert(std::string_view text) {
  std::size_t room = std::u32string::npos;
  if (charLimit > 0) {
    room = value_.size() >= static_cast<std::size_t>(charLimit)
               ? 0
               : static_cast<std::size_t>(charLimit) - value_.size();
  }
  std::u32string runes = sanitizeWhole(text, room);
  if (runes.empty()) return;
  const int end = pos_ + static_cast<int>(runes.size());
  if (value_.empty()) {
    value_ = std::move(runes);
  } else {
    value_.insert(static_cast<std::size_t>(pos_), runes);
  }
  segment();
  // What was typed may have joined the cluster after it (a ZWJ, a second regional indicator):
  // the cursor goes after that whole cluster.
  const int k = clusterOf(end);
  pos_ = clusterStart(k) == end ? end : clusterStart(k + 1);
}

void TextInput::deleteRange(int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(value_.size()));
  to = std::clamp(to, 0, static_cast<int>(value_.size()));
  if (from >= to) return;
  value_.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  segment();
  // The clusters on both sides may have joined (an accent now follows a letter).
  pos_ = clusterStart(clusterOf(from));
}

int TextInput::wordBackward() const {
  int k = clusterOf(pos_);
  while (k > 0 && spaceCluster(k - 1)) --k;
  while (k > 0 && !spaceCluster(k - 1)) --k;
  return clusterStart(k);
}

int TextInput::wordForward() const {
  const int count = clusterCount();
  int k = clusterOf(pos_);
  while (k < count && spaceCluster(k)) ++k;
  while (k < count && !spaceCluster(k)) ++k;
  return clusterStart(k);
}

Cmd TextInput::Update(const Msg& msg) {
  if (msg.is<InitialBlinkMsg>()) {
    if (!focused_) return nullptr;
    return blinkCmd();
  }
  if (const auto* blink = msg.msg_as<CursorBlinkMsg>()) {
    if (!focused_ || blink->id != id_ || blink->tag != blinkTag_) return nullptr;
    cursorVisible_ = !cursorVisible_;
    return blinkCmd();
  }
  const auto* key = msg.msg_as<KeyMsg>();
  if (key == nullptr || !focused_) return nullptr;

  const int oldPos = pos_;
  const std::u32string oldValue = value_.size() < 4096 ? value_ : std::u32string();
  const std::size_t oldSize = value_.size();
  editByKey(*key);
  // Alt+B, Alt+F, Alt+D arrive as runes with alt.
  if (key->alt && key->type == KeyType::Runes && !key->paste) {
    // Undo the insertion of the letter and act on it instead.
    value_.erase(static_cast<std::size_t>(oldPos),
                 value_.size() - oldSize);  // the inserted runes
    segment();
    pos_ = oldPos;
    if (key->runes == "b") pos_ = wordBackward();
    if (key->runes == "f") pos_ = wordForward();
    if (key->runes == "d") deleteRange(pos_, wordForward());
  }
  fitOffset();
  const bool changed =
      pos_ != oldPos || value_.size() != oldSize || (oldSize < 4096 && value_ != oldValue);
  if (changed) {
    // Typing keeps the cursor visible and restarts the blink.
    cursorVisible_ = true;
    return blinkCmd();
  }
  return nullptr;
}

void TextInput::editByKey(const KeyMsg& key) {
  const int n = static_cast<int>(value_.size());
  const int previous = clusterStart(std::max(0, clusterOf(pos_) - 1));
  const int next = clusterStart(std::min(clusterCount(), clusterOf(pos_) + 1));
  switch (key.type) {
    case KeyType::Runes:
    case KeyType::Space:
      insert(key.runes);
      break;
    case KeyType::Left:
    case KeyType::CtrlB:
      pos_ = key.alt ? wordBackward() : previous;
      break;
    case KeyType::Right:
    case KeyType::CtrlF:
      pos_ = key.alt ? wordForward() : next;
      break;
    case KeyType::CtrlLeft:
      pos_ = wordBackward();
      break;
    case KeyType::CtrlRight:
      pos_ = wordForward();
      break;
    case KeyType::Home:
    case KeyType::CtrlA:
      pos_ = 0;
      break;
    case KeyType::End:
    case KeyType::CtrlE:
      pos_ = n;
      break;
    case KeyType::Backspace:
    case KeyType::CtrlH:
      deleteRange(key.alt ? wordBackward() : previous, pos_);
      break;
    case KeyType::CtrlW:
      deleteRange(wordBackward(), pos_);
      break;
    case KeyType::Delete:
    case KeyType::CtrlD:
      deleteRange(pos_, key.alt ? wordForward() : next);
      break;
    case KeyType::CtrlDelete:
      deleteRange(pos_, wordForward());
      break;
    case KeyType::CtrlK:
      deleteRange(pos_, n);
      break;
    case KeyType::CtrlU:
      deleteRange(0, pos_);
      break;
    default:
      break;
  }
}

void TextInput::fitOffset() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  // In clusters: the cursor's, and the first one shown.
  const int count = clusterCount();
  const int cursor = clusterOf(pos_);
  int first = std::clamp(clusterOf(offset_), 0, count);
  if (cursor < first) first = cursor;
  // The smallest offset that still shows the cursor cell within the width.
  int w = cursor < count ? std::max(1, clusterCells(cursor)) : 1;
  int lo = cursor;
  while (lo > 0) {
    const int cw = clusterCells(lo - 1);
    if (w + cw > width) break;
    w += cw;
    --lo;
  }
  if (first < lo) first = lo;
  // Fill the width when the text ends before it (after deletions at the end).
  int shown = 0;
  for (int k = first; k < count && shown <= width; ++k) shown += clusterCells(k);
  if (cursor == count) shown += 1;
  while (first > lo && shown + clusterCells(first - 1) <= width) {
    --first;
    shown += clusterCells(first);
  }
  offset_ = clusterStart(first);
}

std::string TextInput::echo(int fromCluster, int toCluster) const {
  if (toCluster <= fromCluster) return {};
  switch (echoMode) {
    case EchoMode::Normal: {
      const auto from = static_cast<std::size_t>(clusterStart(fromCluster));
      const auto to = static_cast<std::size_t>(clusterStart(toCluster));
      return toUtf8(std::u32string_view(value_).substr(from, to - from));
    }
    case EchoMode::Password: {
      std::string out;
      const auto count = static_cast<std::size_t>(toCluster - fromCluster);
      out.reserve(count * echoCharacter.size());
      for (std::size_t i = 0; i < count; ++i) out += echoCharacter;
      return out;
    }
    case EchoMode::None:
      break;
  }
  return {};
}

std::string TextInput::View() const {
  const std::string shownPrompt = promptStyle.render(prompt);
  const bool showCursor = focused_ && cursorVisible_;
  auto cursor = [&](const std::string& ch) {
    if (!showCursor) return textStyle.render(ch);
    return "\x1b[7m" + ch + "\x1b[0m";
  };
  if (value_.empty() && !placeholder.empty()) {
    // The cursor sits on the placeholder's first cluster.
    const std::u32string ph = sanitize(placeholder);
    const std::u32string_view all(ph);
    int cells = 0;
    const std::size_t firstEnd = ph.empty() ? 0 : style::clusterAt(all, 0, cells);
    std::size_t keep = ph.size();
    if (width > 0) {
      // Keep the placeholder within the width (the cursor's cell is the first).
      keep = firstEnd;
      int w = 1;
      while (keep < ph.size()) {
        const std::size_t next = keep + style::clusterAt(all, keep, cells);
        if (w + cells > width) break;
        w += cells;
        keep = next;
      }
    }
    const std::string first = toUtf8(all.substr(0, firstEnd));
    const std::string rest = toUtf8(all.substr(firstEnd, keep - firstEnd));
    std::string v = focused_ ? cursor(first) : placeholderStyle.render(first);
    if (!rest.empty()) v += placeholderStyle.render(rest);
    return shownPrompt + v;
  }

  // The visible part of the value, in clusters.
  const int count = clusterCount();
  const int first = clusterOf(offset_);
  int end = count;
  if (width > 0) {
    int w = 0;
    end = first;
    while (end < count) {
      const int cw = clusterCells(end);
      if (w + cw > width) break;
      w += cw;
      ++end;
    }
  }
  const int p = std::clamp(clusterOf(pos_), first, end);
  std::string v = textStyle.render(echo(first, p));
  if (p < end) {
    v += cursor(echo(p, p + 1));
    v += textStyle.render(echo(p + 1, end));
  } else if (focused_) {
    v += cursor(" ");
  }
  return shownPrompt + v;
}

}  // namespace telvor::term
