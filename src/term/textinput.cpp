/*
 * Edits one line of text held as code points, so `pos_` and `offset_` count code points, not bytes
 * or screen cells. Text enters through `sanitize()`, which keeps line breaks and control
 * characters out of the value. Key messages change the value or cursor in `Update()`, then
 * `fitOffset()` scrolls the visible window, and `View()` draws from that offset. Blinking is a
 * chain of timed messages, in which `blinkTag_` marks the one still valid.
 */
#include "term/textinput.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "term/key.h"

namespace telvor::term {

namespace {

std::atomic<int> gNextId{1};

// Width in screen cells: 0 for controls and combining marks, 2 for wide characters such as CJK.
int runeWidth(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
}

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

// Tabs and line breaks need no test, because `sanitize()` has already turned them into spaces.
bool isSpace(char32_t c) { return c == U' ' || c == 0x3000 || c == 0xa0; }

}  // namespace

TextInput::TextInput() : id_(gNextId++) {}

void TextInput::SetValue(std::string_view value) {
  value_ =
      sanitize(value, CharLimit > 0 ? static_cast<std::size_t>(CharLimit) : std::u32string::npos);
  // The cursor goes to the end, and `fitOffset()` then scrolls just far enough from the start to
  // show it.
  pos_ = static_cast<int>(value_.size());
  offset_ = 0;
  fitOffset();
}

std::string TextInput::Value() const { return toUtf8(value_); }

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(value_.size()));
  fitOffset();
}

Cmd TextInput::Focus() {
  focused_ = true;
  cursorVisible_ = true;
  return blinkCmd();
}

void TextInput::Blur() {
  focused_ = false;
  ++blinkTag_;  // stops the blinking
}

// The message carries no id, so any focused input that receives it starts its own blink timer.
Cmd TextInput::Blink() {
  return [](std::stop_token) -> Msg { return InitialBlinkMsg{}; };
}

Cmd TextInput::blinkCmd() {
  // Raising the tag makes a timer already running stale: if a message with tag 3 is pending and a
  // key is typed, the tag becomes 4 and the old message is ignored. Without this, each key press
  // would add another blink chain.
  const int id = id_, tag = ++blinkTag_;
  return Tick(BlinkSpeed, [id, tag](std::chrono::steady_clock::time_point) -> Msg {
    return CursorBlinkMsg{id, tag};
  });
}

// Inserts at the cursor whatever still fits: with a `CharLimit` of 5 and 3 characters present,
// "abcd" adds only "ab". The caller must run `fitOffset()` afterwards.
void TextInput::insert(std::string_view text) {
  std::size_t room = std::u32string::npos;
  if (CharLimit > 0) {
    // A value already at or over the limit leaves no room; subtracting directly could wrap around
    // to a huge number.
    room = value_.size() >= static_cast<std::size_t>(CharLimit)
               ? 0
               : static_cast<std::size_t>(CharLimit) - value_.size();
  }
  std::u32string runes = sanitize(text, room);
  if (runes.empty()) return;
  if (value_.empty()) {
    value_ = std::move(runes);
    pos_ = static_cast<int>(value_.size());
    return;
  }
  value_.insert(static_cast<std::size_t>(pos_), runes);
  pos_ += static_cast<int>(runes.size());
}

// Clamping lets callers pass a range that runs past the end, such as `pos_ + 1` with the cursor
// after the last character, which then deletes nothing. The cursor ends where the removed text
// began.
void TextInput::deleteRange(int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(value_.size()));
  to = std::clamp(to, 0, static_cast<int>(value_.size()));
  if (from >= to) return;
  value_.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  pos_ = from;
}

// Skips spaces, then the word before them: in "foo bar  " from position 9 it passes the spaces to
// 7 and "bar" to 4.
int TextInput::wordBackward() const {
  int i = pos_;
  while (i > 0 && isSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
  while (i > 0 && !isSpace(value_[static_cast<std::size_t>(i - 1)])) --i;
  return i;
}

// Mirrors `wordBackward()`: in "foo bar" from position 3 it passes the space to 4 and stops after
// "bar" at 7.
int TextInput::wordForward() const {
  const int n = static_cast<int>(value_.size());
  int i = pos_;
  while (i < n && isSpace(value_[static_cast<std::size_t>(i)])) ++i;
  while (i < n && !isSpace(value_[static_cast<std::size_t>(i)])) ++i;
  return i;
}

Cmd TextInput::Update(const Msg& msg) {
  if (msg.is<InitialBlinkMsg>()) {
    if (!focused_) return nullptr;
    return blinkCmd();
  }
  if (const auto* blink = msg.msg_as<CursorBlinkMsg>()) {
    // Stale ticks end here without scheduling another, which is how a replaced or blurred blink
    // chain dies out.
    if (!focused_ || blink->id != id_ || blink->tag != blinkTag_) return nullptr;
    cursorVisible_ = !cursorVisible_;
    return blinkCmd();
  }
  const auto* key = msg.msg_as<KeyMsg>();
  if (key == nullptr || !focused_) return nullptr;

  const int oldPos = pos_;
  // Long values aren't copied on each key press; for them, size and cursor position alone reveal a
  // change.
  const std::u32string oldValue = value_.size() < 4096 ? value_ : std::u32string();
  const std::size_t oldSize = value_.size();
  const int n = static_cast<int>(value_.size());
  switch (key->type) {
    case KeyType::Runes:
    case KeyType::Space:
      insert(key->runes);
      break;
    case KeyType::Left:
    case KeyType::CtrlB:
      if (key->alt) {
        pos_ = wordBackward();
      } else if (pos_ > 0) {
        --pos_;
      }
      break;
    case KeyType::Right:
    case KeyType::CtrlF:
      if (key->alt) {
        pos_ = wordForward();
      } else if (pos_ < n) {
        ++pos_;
      }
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
      if (key->alt) {
        deleteRange(wordBackward(), pos_);
      } else if (pos_ > 0) {
        deleteRange(pos_ - 1, pos_);
      }
      break;
    case KeyType::CtrlW:
      deleteRange(wordBackward(), pos_);
      break;
    case KeyType::Delete:
    case KeyType::CtrlD:
      if (key->alt) {
        deleteRange(pos_, wordForward());
      } else {
        deleteRange(pos_, pos_ + 1);
      }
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
  // Alt+B, Alt+F, Alt+D arrive as runes with alt.
  if (key->alt && key->type == KeyType::Runes && !key->paste) {
    // Undo the insertion of the letter and act on it instead.
    value_.erase(static_cast<std::size_t>(oldPos),
                 value_.size() - oldSize);  // the inserted runes
    // The erase above goes by how much the value grew, not by the length of the runes, so it stays
    // right when `CharLimit` cut the insertion short. Alt with any other letter therefore changes
    // nothing.
    pos_ = oldPos;
    if (key->runes == "b") pos_ = wordBackward();
    if (key->runes == "f") pos_ = wordForward();
    if (key->runes == "d") deleteRange(pos_, wordForward());
  }
  // Must follow all edits, since they move `pos_` and change the length without adjusting the
  // window.
  fitOffset();
  const bool changed = pos_ != oldPos || value_.size() != oldSize ||
                       (oldSize < 4096 && value_ != oldValue);
  if (changed) {
    // Typing keeps the cursor visible and restarts the blink.
    cursorVisible_ = true;
    return blinkCmd();
  }
  // A key that did nothing, such as Left at position 0, leaves the running blink timer valid.
  return nullptr;
}

// Chooses the first visible character so that the cursor stays inside `Width`, moving the window
// no more than needed. For "abcdefgh" with a width of 5 and the cursor at the end, one cell goes
// to the cursor and four to "efgh", so the offset becomes 4.
void TextInput::fitOffset() {
  if (Width <= 0) {
    offset_ = 0;
    return;
  }
  const int n = static_cast<int>(value_.size());
  offset_ = std::clamp(offset_, 0, n);
  // The cursor moved left of the window, so the window starts at the cursor.
  if (pos_ < offset_) offset_ = pos_;
  // The smallest offset that still shows the cursor cell within the width.
  const int cursorCell = pos_ < n ? std::max(1, runeWidth(value_[static_cast<std::size_t>(pos_)])) : 1;
  int w = cursorCell;
  int lo = pos_;
  while (lo > 0) {
    const int rw = runeWidth(value_[static_cast<std::size_t>(lo - 1)]);
    if (w + rw > Width) break;
    w += rw;
    --lo;
  }
  if (offset_ < lo) offset_ = lo;
  // Fill the width when the text ends before it (after deletions at the end).
  int shown = 0;
  // Stops counting once `Width` is exceeded, so a long value isn't measured to its end.
  for (int i = offset_; i < n && shown <= Width; ++i) shown += runeWidth(value_[static_cast<std::size_t>(i)]);
  if (pos_ == n) shown += 1;
  // Continuing the example, deleting "gh" leaves "ef" and the cursor in 3 cells at offset 4. The
  // loop steps back to offset 2, where "cdef" and the cursor fill all 5.
  while (offset_ > lo && shown + runeWidth(value_[static_cast<std::size_t>(offset_ - 1)]) <= Width) {
    --offset_;
    shown += runeWidth(value_[static_cast<std::size_t>(offset_)]);
  }
}

std::string TextInput::echo(std::u32string_view runes) const {
  switch (echoMode) {
    case EchoMode::Normal:
      return toUtf8(runes);
    case EchoMode::Password: {
      std::string out;
      out.reserve(runes.size() * EchoCharacter.size());
      // One echo character per code point, so the cursor index still matches the masked text.
      for (std::size_t i = 0; i < runes.size(); ++i) out += EchoCharacter;
      return out;
    }
    case EchoMode::None:
      break;
  }
  return {};
}

std::string TextInput::View() const {
  const std::string prompt = PromptStyle.render(Prompt);
  const bool showCursor = focused_ && cursorVisible_;
  auto cursor = [&](const std::string& ch) {
    if (!showCursor) return TextStyle.render(ch);
    return "\x1b[7m" + ch + "\x1b[0m";
  };
  if (value_.empty() && !Placeholder.empty()) {
    // The cursor sits on the placeholder's first character.
    std::u32string ph = sanitize(Placeholder);
    std::string first = toUtf8(std::u32string_view(ph).substr(0, 1));
    std::string rest = toUtf8(std::u32string_view(ph).substr(ph.empty() ? 0 : 1));
    if (Width > 0) {
      // Keep the placeholder within the width.
      int w = 0;
      std::size_t keep = 0;
      // The 1 in the test below stands for the first character: "Search" at a width of 5 keeps
      // four more, giving "Searc".
      for (std::size_t i = 1; i < ph.size(); ++i) {
        w += runeWidth(ph[i]);
        if (w + 1 > Width) break;
        keep = i;
      }
      rest = toUtf8(std::u32string_view(ph).substr(1, keep));
    }
    std::string v = focused_ ? cursor(first) : PlaceholderStyle.render(first);
    if (!rest.empty()) v += PlaceholderStyle.render(rest);
    return prompt + v;
  }

  // The visible part of the value.
  const int n = static_cast<int>(value_.size());
  int end = n;
  if (Width > 0) {
    int w = 0;
    end = offset_;
    while (end < n) {
      const int rw = echoMode == EchoMode::Normal ? runeWidth(value_[static_cast<std::size_t>(end)]) : 1;
      if (w + rw > Width) break;
      w += rw;
      ++end;
    }
  }
  const std::u32string_view all(value_);
  // Keeps the substring lengths below from going negative, even if `Width` has changed since
  // `fitOffset()` last ran.
  const int p = std::clamp(pos_, offset_, end);
  std::string v = TextStyle.render(echo(all.substr(static_cast<std::size_t>(offset_),
                                                   static_cast<std::size_t>(p - offset_))));
  if (p < end) {
    v += cursor(echo(all.substr(static_cast<std::size_t>(p), 1)));
    v += TextStyle.render(echo(all.substr(static_cast<std::size_t>(p + 1),
                                          static_cast<std::size_t>(end - p - 1))));
  } else if (focused_) {
    // The blank cell is drawn in the hidden phase too, so the field doesn't change width as it
    // blinks.
    v += cursor(" ");
  }
  return prompt + v;
}

}  // namespace telvor::term
