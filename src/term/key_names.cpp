// The names of the keys and their modified forms, in one table each, and the small builders the
// sequence families share.
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <string_view>

#include "term/key_seq.h"

namespace telvor::term {

namespace {

struct KeyName {
  KeyType type;
  std::string_view name;
};

// Every key but Runes, by the name string() gives it.
constexpr KeyName kKeyNames[] = {
    {KeyType::Enter, "enter"},
    {KeyType::Tab, "tab"},
    {KeyType::ShiftTab, "shift+tab"},
    {KeyType::Backspace, "backspace"},
    {KeyType::Esc, "esc"},
    {KeyType::Space, " "},
    {KeyType::Up, "up"},
    {KeyType::Down, "down"},
    {KeyType::Left, "left"},
    {KeyType::Right, "right"},
    {KeyType::ShiftUp, "shift+up"},
    {KeyType::ShiftDown, "shift+down"},
    {KeyType::ShiftLeft, "shift+left"},
    {KeyType::ShiftRight, "shift+right"},
    {KeyType::CtrlUp, "ctrl+up"},
    {KeyType::CtrlDown, "ctrl+down"},
    {KeyType::CtrlLeft, "ctrl+left"},
    {KeyType::CtrlRight, "ctrl+right"},
    {KeyType::CtrlShiftUp, "ctrl+shift+up"},
    {KeyType::CtrlShiftDown, "ctrl+shift+down"},
    {KeyType::CtrlShiftLeft, "ctrl+shift+left"},
    {KeyType::CtrlShiftRight, "ctrl+shift+right"},
    {KeyType::Home, "home"},
    {KeyType::End, "end"},
    {KeyType::ShiftHome, "shift+home"},
    {KeyType::ShiftEnd, "shift+end"},
    {KeyType::CtrlHome, "ctrl+home"},
    {KeyType::CtrlEnd, "ctrl+end"},
    {KeyType::PgUp, "pgup"},
    {KeyType::PgDown, "pgdown"},
    {KeyType::CtrlPgUp, "ctrl+pgup"},
    {KeyType::CtrlPgDown, "ctrl+pgdown"},
    {KeyType::Insert, "insert"},
    {KeyType::Delete, "delete"},
    {KeyType::CtrlDelete, "ctrl+delete"},
    {KeyType::F1, "f1"},
    {KeyType::F2, "f2"},
    {KeyType::F3, "f3"},
    {KeyType::F4, "f4"},
    {KeyType::F5, "f5"},
    {KeyType::F6, "f6"},
    {KeyType::F7, "f7"},
    {KeyType::F8, "f8"},
    {KeyType::F9, "f9"},
    {KeyType::F10, "f10"},
    {KeyType::F11, "f11"},
    {KeyType::F12, "f12"},
    {KeyType::F13, "f13"},
    {KeyType::F14, "f14"},
    {KeyType::F15, "f15"},
    {KeyType::F16, "f16"},
    {KeyType::F17, "f17"},
    {KeyType::F18, "f18"},
    {KeyType::F19, "f19"},
    {KeyType::F20, "f20"},
    {KeyType::CtrlAt, "ctrl+@"},
    {KeyType::CtrlA, "ctrl+a"},
    {KeyType::CtrlB, "ctrl+b"},
    {KeyType::CtrlC, "ctrl+c"},
    {KeyType::CtrlD, "ctrl+d"},
    {KeyType::CtrlE, "ctrl+e"},
    {KeyType::CtrlF, "ctrl+f"},
    {KeyType::CtrlG, "ctrl+g"},
    {KeyType::CtrlH, "ctrl+h"},
    {KeyType::CtrlJ, "ctrl+j"},
    {KeyType::CtrlK, "ctrl+k"},
    {KeyType::CtrlL, "ctrl+l"},
    {KeyType::CtrlN, "ctrl+n"},
    {KeyType::CtrlO, "ctrl+o"},
    {KeyType::CtrlP, "ctrl+p"},
    {KeyType::CtrlQ, "ctrl+q"},
    {KeyType::CtrlR, "ctrl+r"},
    {KeyType::CtrlS, "ctrl+s"},
    {KeyType::CtrlT, "ctrl+t"},
    {KeyType::CtrlU, "ctrl+u"},
    {KeyType::CtrlV, "ctrl+v"},
    {KeyType::CtrlW, "ctrl+w"},
    {KeyType::CtrlX, "ctrl+x"},
    {KeyType::CtrlY, "ctrl+y"},
    {KeyType::CtrlZ, "ctrl+z"},
    {KeyType::CtrlBackslash, "ctrl+\\"},
    {KeyType::CtrlCloseBracket, "ctrl+]"},
    {KeyType::CtrlCaret, "ctrl+^"},
    {KeyType::CtrlUnderscore, "ctrl+_"},
};

// The table in KeyType order, checked when compiled: every key has its name at its own index.
constexpr std::size_t kKeyCount = static_cast<std::size_t>(KeyType::CtrlUnderscore) + 1;
// Runes has no entry, hence the difference of one in both checks: entry i must hold the key whose
// value is i + 1, so Enter, at index 0, must be 1.
constexpr bool tableInOrder() {
  if (std::size(kKeyNames) + 1 != kKeyCount) return false;
  for (std::size_t i = 0; i < std::size(kKeyNames); ++i)
    if (static_cast<std::size_t>(kKeyNames[i].type) != i + 1) return false;
  return true;
}
// KeyMsg::string() finds a name by position alone, so two rows swapped here stop the build instead
// of giving wrong names. CtrlUnderscore has to stay the last key, as kKeyCount is derived from it.
static_assert(static_cast<int>(KeyType::Runes) == 0 && tableInOrder(),
              "kKeyNames lists every key once, in KeyType order");

// A gap is filled with the nearest key, so withMods needs no special case: Home repeats CtrlHome
// for Ctrl+Shift, and PgUp repeats itself for Shift.
struct ModifiedForms {
  KeyType base, shift, ctrl, ctrlShift;
};

// The keys that have distinct modified forms. A modifier without a form of its own is dropped
// (Shift+Page Up is Page Up); Alt is carried by KeyMsg::alt.
constexpr ModifiedForms kModifiedForms[] = {
    {KeyType::Up, KeyType::ShiftUp, KeyType::CtrlUp, KeyType::CtrlShiftUp},
    {KeyType::Down, KeyType::ShiftDown, KeyType::CtrlDown, KeyType::CtrlShiftDown},
    {KeyType::Left, KeyType::ShiftLeft, KeyType::CtrlLeft, KeyType::CtrlShiftLeft},
    {KeyType::Right, KeyType::ShiftRight, KeyType::CtrlRight, KeyType::CtrlShiftRight},
    {KeyType::Home, KeyType::ShiftHome, KeyType::CtrlHome, KeyType::CtrlHome},
    {KeyType::End, KeyType::ShiftEnd, KeyType::CtrlEnd, KeyType::CtrlEnd},
    {KeyType::PgUp, KeyType::PgUp, KeyType::CtrlPgUp, KeyType::CtrlPgUp},
    {KeyType::PgDown, KeyType::PgDown, KeyType::CtrlPgDown, KeyType::CtrlPgDown},
    {KeyType::Delete, KeyType::Delete, KeyType::CtrlDelete, KeyType::CtrlDelete},
};

}  // namespace

namespace keyseq {

// Splits on the separator and keeps one entry for each field, so a caller can count fields and
// rely on their positions: "1;;x" gives 1, 0, -1.
std::vector<int> numbers(std::string_view params, char separator) {
  std::vector<int> out;
  std::size_t start = 0;
  // `<=` gives the empty field after a trailing separator its turn: "1;" yields 1 and 0, and an
  // empty list yields a single 0.
  while (start <= params.size()) {
    std::size_t end = params.find(separator, start);
    if (end == std::string_view::npos) end = params.size();
    const auto part = params.substr(start, end - start);
    int v = 0;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      // from_chars stops at the first character that does not fit and reports overflow through ec,
      // so both "5a" and a number too big for int become -1.
      if (ec != std::errc() || ptr != part.data() + part.size()) v = -1;
    }
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

Mods modsFrom(int param) {
  Mods m;
  // A missing parameter (0), an unreadable one (-1) and 1 itself all mean no modifiers.
  if (param <= 1) return m;
  // Parameter 6 is 1 + 5: Shift and Ctrl.
  const int bits = param - 1;
  m.shift = bits & 1;
  m.alt = bits & 2;
  m.ctrl = bits & 4;
  // The two lock bits, 64 and 128, are left out, so 129 (Num Lock on) gives the same result as no
  // parameter.
  m.other = bits & (8 | 16 | 32);
  return m;
}

// Takes the first row with this base and picks by Ctrl, then Shift. Alt and other are not looked
// at, so the caller has to carry them itself; a key with no row, such as F1, comes back unchanged.
KeyType withMods(KeyType base, Mods mods) {
  for (const auto& f : kModifiedForms) {
    if (f.base != base) continue;
    if (mods.ctrl) return mods.shift ? f.ctrlShift : f.ctrl;
    return mods.shift ? f.shift : f.base;
  }
  return base;
}

KeyMsg makeKey(KeyType type, bool alt) {
  KeyMsg k;
  k.type = type;
  k.alt = alt;
  return k;
}

KeyMsg controlKey(unsigned char b, bool alt) {
  // The switch settles the bytes from 0x1b up, which the table below does not hold; Tab and Enter
  // get the same answer in both.
  switch (b) {
    case 0x09:
      return makeKey(KeyType::Tab, alt);
    case 0x0d:
      return makeKey(KeyType::Enter, alt);
    case 0x1b:
      return makeKey(KeyType::Esc, alt);
    case 0x1c:
      return makeKey(KeyType::CtrlBackslash, alt);
    case 0x1d:
      return makeKey(KeyType::CtrlCloseBracket, alt);
    case 0x1e:
      return makeKey(KeyType::CtrlCaret, alt);
    case 0x1f:
      return makeKey(KeyType::CtrlUnderscore, alt);
    case 0x7f:
      return makeKey(KeyType::Backspace, alt);
    default:
      break;
  }
  // 0x00..0x1a: Ctrl+@, Ctrl+A..Ctrl+Z; Tab and Enter are Ctrl+I and Ctrl+M.
  static constexpr std::array<KeyType, 27> kCtrl = {
      KeyType::CtrlAt, KeyType::CtrlA, KeyType::CtrlB, KeyType::CtrlC, KeyType::CtrlD,
      KeyType::CtrlE,  KeyType::CtrlF, KeyType::CtrlG, KeyType::CtrlH, KeyType::Tab,
      KeyType::CtrlJ,  KeyType::CtrlK, KeyType::CtrlL, KeyType::Enter, KeyType::CtrlN,
      KeyType::CtrlO,  KeyType::CtrlP, KeyType::CtrlQ, KeyType::CtrlR, KeyType::CtrlS,
      KeyType::CtrlT,  KeyType::CtrlU, KeyType::CtrlV, KeyType::CtrlW, KeyType::CtrlX,
      KeyType::CtrlY,  KeyType::CtrlZ};
  // b must be a C0 byte or DEL here: 0x01 gives CtrlA, and the last entry is 0x1a.
  return makeKey(kCtrl[b], alt);
}

KeyMsg runesKey(std::string text, bool alt) {
  KeyMsg k;
  // A lone space is a key of its own, while two spaces stay Runes; the text is kept in both cases.
  k.type = text == " " ? KeyType::Space : KeyType::Runes;
  k.runes = std::move(text);
  k.alt = alt;
  return k;
}

int utf8Length(std::string_view s, std::size_t pos, std::int32_t& cp) {
  const auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte's high bits give the length: 0xe2 announces 3 bytes. A continuation byte (0x80
  // to 0xbf) or 0xf8 and above cannot start a character and gives 0.
  const int need = b < 0x80           ? 1
                   : (b >> 5) == 0x6  ? 2
                   : (b >> 4) == 0xe  ? 3
                   : (b >> 3) == 0x1e ? 4
                                      : 0;
  if (need == 0) return 0;
  if (pos + static_cast<std::size_t>(need) > s.size()) {
    // Waiting makes sense only while the bytes so far can still become a character: 0xe2 0x82 at
    // the end gives -1, but 0xe2 followed by `A` is already invalid and gives 0.
    for (std::size_t i = pos + 1; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
    return -1;
  }
  // The bit patterns above do not catch overlong forms, surrogates or bad continuation bytes;
  // utf8proc does, and returns a negative error for them.
  const auto n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos), need, &cp);
  if (n != need || cp < 0) return 0;
  return need;
}

}  // namespace keyseq

std::string KeyMsg::string() const {
  std::string name;
  if (type == KeyType::Runes) {
    // The brackets keep pasted text apart from typed keys: a pasted q reads "[q]", so it does not
    // compare equal to a typed one.
    name = paste ? "[" + runes + "]" : runes;
  } else {
    const auto index = static_cast<std::size_t>(type);
    if (index >= 1 && index < kKeyCount) name = kKeyNames[index - 1].name;
  }
  return alt ? "alt+" + name : name;
}

std::string MouseMsg::string() const {
  std::string s;
  if (ctrl) s += "ctrl+";
  if (alt) s += "alt+";
  if (shift) s += "shift+";
  static constexpr const char* kButtons[] = {"none",     "left",       "middle",     "right",
                                             "wheel up", "wheel down", "wheel left", "wheel right",
                                             "backward", "forward",    "button 10",  "button 11"};
  // Indexed by the enum's value, so the names must stay in MouseButton order.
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
      // A drag names its button ("motion left"), a plain move is just "motion".
      if (button != MouseButton::None) s += std::string(" ") + b;
      break;
  }
  return s;
}

}  // namespace telvor::term
