#include "term/key.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace telvor::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

KeyMsg key(KeyType t, bool alt = false) {
  KeyMsg k;
  k.type = t;
  k.alt = alt;
  return k;
}

// The key of a C0 control byte or DEL.
KeyMsg controlKey(unsigned char b, bool alt) {
  switch (b) {
    case 0x00: return key(KeyType::CtrlAt, alt);
    case 0x08: return key(KeyType::CtrlH, alt);
    case 0x09: return key(KeyType::Tab, alt);
    case 0x0a: return key(KeyType::CtrlJ, alt);
    case 0x0d: return key(KeyType::Enter, alt);
    case 0x1b: return key(KeyType::Esc, alt);
    case 0x1c: return key(KeyType::CtrlBackslash, alt);
    case 0x1d: return key(KeyType::CtrlCloseBracket, alt);
    case 0x1e: return key(KeyType::CtrlCaret, alt);
    case 0x1f: return key(KeyType::CtrlUnderscore, alt);
    case 0x7f: return key(KeyType::Backspace, alt);
    default: break;
  }
  // 0x01..0x1a: Ctrl+A..Ctrl+Z, minus the ones above (H, I, J, M).
  static constexpr std::array<KeyType, 27> kCtrl = {
      KeyType::CtrlAt, KeyType::CtrlA, KeyType::CtrlB, KeyType::CtrlC, KeyType::CtrlD,
      KeyType::CtrlE,  KeyType::CtrlF, KeyType::CtrlG, KeyType::CtrlH, KeyType::Tab,
      KeyType::CtrlJ,  KeyType::CtrlK, KeyType::CtrlL, KeyType::Enter, KeyType::CtrlN,
      KeyType::CtrlO,  KeyType::CtrlP, KeyType::CtrlQ, KeyType::CtrlR, KeyType::CtrlS,
      KeyType::CtrlT,  KeyType::CtrlU, KeyType::CtrlV, KeyType::CtrlW, KeyType::CtrlX,
      KeyType::CtrlY,  KeyType::CtrlZ};
  return key(kCtrl[b], alt);
}

KeyMsg runesKey(std::string text, bool alt) {
  KeyMsg k;
  k.type = text == " " ? KeyType::Space : KeyType::Runes;
  k.runes = std::move(text);
  k.alt = alt;
  return k;
}

// Length of the UTF-8 sequence at s[pos]: > 0 valid, 0 invalid, -1 a valid but incomplete
// prefix at the end of `s`.
int utf8Length(std::string_view s, std::size_t pos, utf8proc_int32_t& cp) {
  const auto b = static_cast<unsigned char>(s[pos]);
  int need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (need == 0) return 0;
  if (pos + static_cast<std::size_t>(need) > s.size()) {
    for (std::size_t i = pos + 1; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
    return -1;
  }
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                  need, &cp);
  if (n != need || cp < 0) return 0;
  return need;
}

bool isC1(utf8proc_int32_t cp) { return cp >= 0x80 && cp < 0xa0; }

std::vector<int> parseParams(std::string_view p) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t semi = p.find(';', start);
    if (semi == std::string_view::npos) semi = p.size();
    int v = 0;
    const auto part = p.substr(start, semi - start);
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || ptr != part.data() + part.size()) v = -1;
    }
    out.push_back(part.empty() ? 0 : v);
    start = semi + 1;
  }
  return out;
}

struct Mods {
  bool shift = false, alt = false, ctrl = false;
};

Mods modsFrom(int m) {
  Mods r;
  if (m <= 1) return r;
  const int bits = m - 1;
  r.shift = bits & 1;
  r.alt = bits & 2;
  r.ctrl = bits & 4;
  return r;
}

std::optional<KeyMsg> arrowKey(char f, Mods m) {
  KeyType base, shift, ctrl, ctrlShift;
  switch (f) {
    case 'A': base = KeyType::Up, shift = KeyType::ShiftUp, ctrl = KeyType::CtrlUp, ctrlShift = KeyType::CtrlShiftUp; break;
    case 'B': base = KeyType::Down, shift = KeyType::ShiftDown, ctrl = KeyType::CtrlDown, ctrlShift = KeyType::CtrlShiftDown; break;
    case 'C': base = KeyType::Right, shift = KeyType::ShiftRight, ctrl = KeyType::CtrlRight, ctrlShift = KeyType::CtrlShiftRight; break;
    case 'D': base = KeyType::Left, shift = KeyType::ShiftLeft, ctrl = KeyType::CtrlLeft, ctrlShift = KeyType::CtrlShiftLeft; break;
    case 'H': base = KeyType::Home, shift = KeyType::ShiftHome, ctrl = KeyType::CtrlHome, ctrlShift = KeyType::CtrlHome; break;
    case 'F': base = KeyType::End, shift = KeyType::ShiftEnd, ctrl = KeyType::CtrlEnd, ctrlShift = KeyType::CtrlEnd; break;
    case 'P': base = shift = ctrl = ctrlShift = KeyType::F1; break;
    case 'Q': base = shift = ctrl = ctrlShift = KeyType::F2; break;
    case 'R': base = shift = ctrl = ctrlShift = KeyType::F3; break;
    case 'S': base = shift = ctrl = ctrlShift = KeyType::F4; break;
    default: return std::nullopt;
  }
  KeyType t = m.ctrl && m.shift ? ctrlShift : m.ctrl ? ctrl : m.shift ? shift : base;
  return key(t, m.alt);
}

std::optional<KeyMsg> tildeKey(int n, Mods m) {
  KeyType t;
  switch (n) {
    case 1: case 7: t = m.ctrl ? KeyType::CtrlHome : m.shift ? KeyType::ShiftHome : KeyType::Home; break;
    case 4: case 8: t = m.ctrl ? KeyType::CtrlEnd : m.shift ? KeyType::ShiftEnd : KeyType::End; break;
    case 2: t = KeyType::Insert; break;
    case 3: t = KeyType::Delete; break;
    case 5: t = m.ctrl ? KeyType::CtrlPgUp : KeyType::PgUp; break;
    case 6: t = m.ctrl ? KeyType::CtrlPgDown : KeyType::PgDown; break;
    case 11: t = KeyType::F1; break;
    case 12: t = KeyType::F2; break;
    case 13: t = KeyType::F3; break;
    case 14: t = KeyType::F4; break;
    case 15: t = KeyType::F5; break;
    case 17: t = KeyType::F6; break;
    case 18: t = KeyType::F7; break;
    case 19: t = KeyType::F8; break;
    case 20: t = KeyType::F9; break;
    case 21: t = KeyType::F10; break;
    case 23: t = KeyType::F11; break;
    case 24: t = KeyType::F12; break;
    default: return std::nullopt;
  }
  return key(t, m.alt);
}

MouseMsg mouseFromButton(int b, int x, int y, bool release) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = b & 4;
  m.alt = b & 8;
  m.ctrl = b & 16;
  const bool motion = b & 32;
  const int base = b & 3;
  if (b & 64) {
    static constexpr MouseButton kWheel[] = {MouseButton::WheelUp, MouseButton::WheelDown,
                                             MouseButton::WheelLeft, MouseButton::WheelRight};
    m.button = kWheel[base];
  } else if (b & 128) {
    static constexpr MouseButton kExtra[] = {MouseButton::Backward, MouseButton::Forward,
                                             MouseButton::Button10, MouseButton::Button11};
    m.button = kExtra[base];
  } else {
    static constexpr MouseButton kMain[] = {MouseButton::Left, MouseButton::Middle,
                                            MouseButton::Right, MouseButton::None};
    m.button = kMain[base];
  }
  if (motion) {
    m.action = MouseAction::Motion;
  } else if (release) {
    m.action = MouseAction::Release;
  } else {
    m.action = MouseAction::Press;
  }
  return m;
}

// Pasted text made safe: valid UTF-8, line breaks as "\n", tabs kept, other controls dropped.
std::string cleanPaste(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[pos]);
    if (b >= 0x20 && b < 0x7f) {
      // Copy the whole printable ASCII run at once.
      std::size_t end = pos + 1;
      while (end < raw.size() && static_cast<unsigned char>(raw[end]) >= 0x20 &&
             static_cast<unsigned char>(raw[end]) < 0x7f)
        ++end;
      out.append(raw.substr(pos, end - pos));
      pos = end;
      continue;
    }
    if (b < 0x80) {
      if (b == '\r') {
        out.push_back('\n');
        if (pos + 1 < raw.size() && raw[pos + 1] == '\n') ++pos;
      } else if (b == '\n' || b == '\t') {
        out.push_back(static_cast<char>(b));
      }
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const int n = utf8Length(raw, pos, cp);
    if (n <= 0) {
      out += "\uFFFD";
      ++pos;
      continue;
    }
    if (!isC1(cp)) out.append(raw.substr(pos, static_cast<std::size_t>(n)));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<Msg>& out) {
  if (inPaste_) {
    paste_.append(bytes);
    continuePaste(out);
    if (inPaste_) return;
  } else {
    buf_.append(bytes);
  }
  decode(out, false);
}

void KeyDecoder::flush(std::vector<Msg>& out) {
  if (inPaste_) return;
  decode(out, true);
  buf_.clear();
}

void KeyDecoder::continuePaste(std::vector<Msg>& out) {
  const std::size_t from = pasteScan_ >= kPasteEnd.size() ? pasteScan_ - kPasteEnd.size() : 0;
  const std::size_t end = paste_.find(kPasteEnd, from);
  if (end == std::string::npos) {
    pasteScan_ = paste_.size();
    if (paste_.size() > kMaxPaste + kPasteEnd.size()) {
      // Too long: keep the first kMaxPaste bytes and a tail to find the closing marker in.
      pasteOverflow_ = true;
      paste_.erase(kMaxPaste, paste_.size() - kPasteEnd.size() - kMaxPaste);
      pasteScan_ = paste_.size();
    }
    return;
  }
  std::string rest = paste_.substr(end + kPasteEnd.size());
  paste_.resize(pasteOverflow_ && end > kMaxPaste ? kMaxPaste : end);
  pasteOverflow_ = false;
  KeyMsg k;
  k.type = KeyType::Runes;
  k.runes = cleanPaste(paste_);
  k.paste = true;
  out.emplace_back(std::move(k));
  inPaste_ = false;
  paste_.clear();
  paste_.shrink_to_fit();
  pasteScan_ = 0;
  buf_ = std::move(rest);
}

void KeyDecoder::decode(std::vector<Msg>& out, bool final) {
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    const auto b = static_cast<unsigned char>(buf_[pos]);
    if (b == 0x1b) {
      const std::size_t n = decodeEscape(pos, out, final);
      if (n == 0) break;
      pos += n;
      if (inPaste_) {
        paste_.assign(buf_, pos, std::string::npos);
        buf_.clear();
        pos = 0;
        pasteScan_ = 0;
        continuePaste(out);
        if (inPaste_) return;
      }
      continue;
    }
    if (b < 0x20 || b == 0x7f) {
      out.emplace_back(controlKey(b, false));
      ++pos;
      continue;
    }
    // A run of printable text.
    std::string text;
    bool incomplete = false;
    while (pos < buf_.size()) {
      const auto c = static_cast<unsigned char>(buf_[pos]);
      if (c < 0x20 || c == 0x7f) break;
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
        ++pos;
        continue;
      }
      utf8proc_int32_t cp = -1;
      const int n = utf8Length(buf_, pos, cp);
      if (n < 0 && !final) {
        incomplete = true;
        break;
      }
      if (n <= 0) {
        ++pos;  // invalid byte: dropped
        continue;
      }
      if (!isC1(cp)) text.append(buf_, pos, static_cast<std::size_t>(n));
      pos += static_cast<std::size_t>(n);
    }
    if (!text.empty()) out.emplace_back(runesKey(std::move(text), false));
    if (incomplete) break;
  }
  buf_.erase(0, pos);
}

std::size_t KeyDecoder::decodeEscape(std::size_t pos, std::vector<Msg>& out, bool final) {
  const std::size_t size = buf_.size();
  const std::size_t avail = size - pos;
  if (avail == 1) {
    if (!final) return 0;
    out.emplace_back(key(KeyType::Esc));
    return 1;
  }
  const char c = buf_[pos + 1];
  if (c == '[') {
    std::size_t i = pos + 2;
    // X10 mouse: CSI M followed by three raw bytes.
    if (i < size && buf_[i] == 'M') {
      if (size < i + 4) {
        if (!final) return 0;
        return avail;
      }
      const int cb = static_cast<unsigned char>(buf_[i + 1]) - 32;
      const int cx = static_cast<unsigned char>(buf_[i + 2]) - 33;
      const int cy = static_cast<unsigned char>(buf_[i + 3]) - 33;
      if (cb >= 0) {
        const bool release = (cb & 3) == 3 && !(cb & 64) && !(cb & 32);
        MouseMsg m = mouseFromButton(cb, cx < 0 ? 0 : cx, cy < 0 ? 0 : cy, release);
        if (release) m.button = MouseButton::None;
        out.emplace_back(m);
      }
      return i + 4 - pos;
    }
    // The scan stops at the length limit, however many bytes have arrived, so that an overlong
    // sequence is cut at the same byte whether it came in one read or in many.
    const std::size_t scanEnd = std::min(size, pos + kMaxSequence + 1);
    while (i < scanEnd && static_cast<unsigned char>(buf_[i]) >= 0x30 &&
           static_cast<unsigned char>(buf_[i]) <= 0x3f)
      ++i;
    const std::size_t paramsEnd = i;
    while (i < scanEnd && static_cast<unsigned char>(buf_[i]) >= 0x20 &&
           static_cast<unsigned char>(buf_[i]) <= 0x2f)
      ++i;
    if (i - pos > kMaxSequence) return kMaxSequence + 1;  // garbage: dropped up to the limit
    if (i >= size) {
      if (!final) return 0;
      if (avail == 2) {
        out.emplace_back(runesKey("[", true));
        return 2;
      }
      return avail;  // a partial sequence: dropped
    }
    const auto f = static_cast<unsigned char>(buf_[i]);
    if (f < 0x40 || f > 0x7e) return i - pos;  // malformed: drop up to the odd byte
    const std::string_view params(buf_.data() + pos + 2, paramsEnd - pos - 2);
    const bool hasIntermediates = paramsEnd != i;
    const std::size_t consumed = i + 1 - pos;
    if (hasIntermediates) return consumed;
    if (!params.empty() && params.front() == '<') {
      if (f != 'M' && f != 'm') return consumed;
      auto v = parseParams(params.substr(1));
      if (v.size() != 3 || v[0] < 0 || v[1] < 1 || v[2] < 1) return consumed;
      out.emplace_back(mouseFromButton(v[0], v[1] - 1, v[2] - 1, f == 'm'));
      return consumed;
    }
    if (!params.empty() && (params.front() < '0' || params.front() > '9') && params.front() != ';')
      return consumed;  // private sequences (replies): dropped
    auto v = parseParams(params);
    for (int x : v)
      if (x < 0) return consumed;
    const int first = v.empty() ? 0 : v[0];
    const Mods mods = modsFrom(v.size() >= 2 ? v[1] : 1);
    if (f == '~') {
      if (first == 200) {
        inPaste_ = true;
        return consumed;
      }
      if (auto k = tildeKey(first, mods)) out.emplace_back(*k);
      return consumed;
    }
    if (f == 'Z') {
      out.emplace_back(key(KeyType::ShiftTab, mods.alt));
      return consumed;
    }
    if (v.size() <= 2 && (v.size() < 2 || first == 1 || first == 0)) {
      if (auto k = arrowKey(static_cast<char>(f), mods)) out.emplace_back(*k);
    }
    return consumed;
  }
  if (c == 'O') {
    if (avail < 3) {
      if (!final) return 0;
      out.emplace_back(runesKey("O", true));
      return 2;
    }
    const char f = buf_[pos + 2];
    if (f == 'M') {
      out.emplace_back(key(KeyType::Enter));
    } else if (auto k = arrowKey(f, Mods{})) {
      out.emplace_back(*k);
    }
    return 3;
  }
  if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
    // String sequences (terminal replies): dropped whole. As with the other sequences, only the
    // first kMaxString bytes are searched for the terminator, whatever the reads.
    const std::size_t scanEnd = std::min(size, pos + kMaxString);
    for (std::size_t i = pos + std::max<std::size_t>(2, stringScanned_); i < scanEnd; ++i) {
      if (buf_[i] == '\x07' || (buf_[i] == kEsc && i + 1 < scanEnd && buf_[i + 1] == '\\')) {
        stringScanned_ = 0;
        return i + (buf_[i] == '\x07' ? 1 : 2) - pos;
      }
    }
    if (avail >= kMaxString) {
      stringScanned_ = 0;
      return kMaxString;  // garbage: dropped up to the limit
    }
    // The last byte may be the ESC of a terminator whose second half is still to come.
    stringScanned_ = avail - 1;
    if (!final) return 0;
    stringScanned_ = 0;
    if (avail == 2) {
      out.emplace_back(runesKey(std::string(1, c), true));
      return 2;
    }
    return avail;
  }
  if (c == kEsc) {
    // In a run of ESC bytes each is a key of its own, except the last two (Alt+Esc): deciding
    // that here keeps the recursion below one level deep however long the run.
    if (avail > 2 && buf_[pos + 2] == kEsc) {
      out.emplace_back(key(KeyType::Esc));
      return 1;
    }
    // ESC followed by a sequence: that key with Alt.
    std::vector<Msg> inner;
    const std::size_t n = decodeEscape(pos + 1, inner, final);
    if (n == 0) return 0;
    if (inPaste_) return n + 1;
    for (auto& m : inner) {
      if (const auto* k = m.msg_as<KeyMsg>()) {
        KeyMsg copy = *k;
        copy.alt = true;
        out.emplace_back(std::move(copy));
      } else {
        out.push_back(std::move(m));
      }
    }
    return n + 1;
  }
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7f) {
    out.emplace_back(controlKey(b, true));
    return 2;
  }
  utf8proc_int32_t cp = -1;
  const int n = utf8Length(buf_, pos + 1, cp);
  if (n < 0) {
    if (!final) return 0;
    return avail;
  }
  if (n == 0 || isC1(cp)) return 1 + (n == 0 ? 0 : static_cast<std::size_t>(n));
  out.emplace_back(runesKey(buf_.substr(pos + 1, static_cast<std::size_t>(n)), true));
  return 1 + static_cast<std::size_t>(n);
}

std::string KeyMsg::String() const {
  std::string name;
  switch (type) {
    case KeyType::Runes:
      name = paste ? "[" + runes + "]" : runes;
      break;
    case KeyType::Enter: name = "enter"; break;
    case KeyType::Tab: name = "tab"; break;
    case KeyType::ShiftTab: name = "shift+tab"; break;
    case KeyType::Backspace: name = "backspace"; break;
    case KeyType::Esc: name = "esc"; break;
    case KeyType::Space: name = " "; break;
    case KeyType::Up: name = "up"; break;
    case KeyType::Down: name = "down"; break;
    case KeyType::Left: name = "left"; break;
    case KeyType::Right: name = "right"; break;
    case KeyType::ShiftUp: name = "shift+up"; break;
    case KeyType::ShiftDown: name = "shift+down"; break;
    case KeyType::ShiftLeft: name = "shift+left"; break;
    case KeyType::ShiftRight: name = "shift+right"; break;
    case KeyType::CtrlUp: name = "ctrl+up"; break;
    case KeyType::CtrlDown: name = "ctrl+down"; break;
    case KeyType::CtrlLeft: name = "ctrl+left"; break;
    case KeyType::CtrlRight: name = "ctrl+right"; break;
    case KeyType::CtrlShiftUp: name = "ctrl+shift+up"; break;
    case KeyType::CtrlShiftDown: name = "ctrl+shift+down"; break;
    case KeyType::CtrlShiftLeft: name = "ctrl+shift+left"; break;
    case KeyType::CtrlShiftRight: name = "ctrl+shift+right"; break;
    case KeyType::Home: name = "home"; break;
    case KeyType::End: name = "end"; break;
    case KeyType::ShiftHome: name = "shift+home"; break;
    case KeyType::ShiftEnd: name = "shift+end"; break;
    case KeyType::CtrlHome: name = "ctrl+home"; break;
    case KeyType::CtrlEnd: name = "ctrl+end"; break;
    case KeyType::PgUp: name = "pgup"; break;
    case KeyType::PgDown: name = "pgdown"; break;
    case KeyType::CtrlPgUp: name = "ctrl+pgup"; break;
    case KeyType::CtrlPgDown: name = "ctrl+pgdown"; break;
    case KeyType::Insert: name = "insert"; break;
    case KeyType::Delete: name = "delete"; break;
    case KeyType::CtrlAt: name = "ctrl+@"; break;
    case KeyType::CtrlBackslash: name = "ctrl+\\"; break;
    case KeyType::CtrlCloseBracket: name = "ctrl+]"; break;
    case KeyType::CtrlCaret: name = "ctrl+^"; break;
    case KeyType::CtrlUnderscore: name = "ctrl+_"; break;
    default:
      if (type >= KeyType::F1 && type <= KeyType::F12) {
        name = "f" + std::to_string(static_cast<int>(type) - static_cast<int>(KeyType::F1) + 1);
      } else if (type >= KeyType::CtrlA && type <= KeyType::CtrlZ) {
        int idx = static_cast<int>(type) - static_cast<int>(KeyType::CtrlA);
        // The enum skips I and M (Tab and Enter).
        char letter = static_cast<char>('a' + idx);
        if (letter >= 'i') ++letter;
        if (letter >= 'm') ++letter;
        name = std::string("ctrl+") + letter;
      }
      break;
  }
  return alt ? "alt+" + name : name;
}

std::string MouseMsg::String() const {
  std::string s;
  if (ctrl) s += "ctrl+";
  if (alt) s += "alt+";
  if (shift) s += "shift+";
  static constexpr const char* kButtons[] = {"none",       "left",       "middle",  "right",
                                             "wheel up",   "wheel down", "wheel left",
                                             "wheel right", "backward",  "forward", "button 10",
                                             "button 11"};
  const char* b = kButtons[static_cast<int>(button)];
  switch (action) {
    case MouseAction::Press:
      s += b;
      if (!isWheel()) s += " press";
      break;
    case MouseAction::Release:
      s += b;
      s += " release";
      break;
    case MouseAction::Motion:
      s += "motion";
      if (button != MouseButton::None) s += std::string(" ") + b;
      break;
  }
  return s;
}

}  // namespace telvor::term
