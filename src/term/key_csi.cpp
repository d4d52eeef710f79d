// CSI sequences (`ESC [`): keys by number and by final byte as xterm and the VT220 send them,
// rxvt's modifier suffixes and Shift+arrows, st's editing keys, the Linux console's F1–F5, keys
// reported by their character (modifyOtherKeys, `CSI u`), bracketed paste's opening marker, and
// the mouse reports.
#include <algorithm>
#include <array>
#include <optional>

#include "term/key_seq.h"

namespace telvor::term::keyseq {

namespace {

constexpr std::size_t kMax = KeyDecoder::kMaxSequence;

// Keys by number: `CSI n ~`, with the modifiers as a second number (`CSI 3;5~`), and rxvt's
// `CSI n $` (Shift), `CSI n ^` (Ctrl) and `CSI n @` (Ctrl+Shift).
struct NumberedKey {
  int number;
  KeyType type;
};
constexpr NumberedKey kNumberedKeys[] = {
    {1, KeyType::Home}, {2, KeyType::Insert}, {3, KeyType::Delete}, {4, KeyType::End},
    {5, KeyType::PgUp}, {6, KeyType::PgDown}, {7, KeyType::Home},   {8, KeyType::End},
    {11, KeyType::F1},  {12, KeyType::F2},    {13, KeyType::F3},    {14, KeyType::F4},
    {15, KeyType::F5},  {17, KeyType::F6},    {18, KeyType::F7},    {19, KeyType::F8},
    {20, KeyType::F9},  {21, KeyType::F10},   {23, KeyType::F11},   {24, KeyType::F12},
    {25, KeyType::F13}, {26, KeyType::F14},   {28, KeyType::F15},   {29, KeyType::F16},
    {31, KeyType::F17}, {32, KeyType::F18},   {33, KeyType::F19},   {34, KeyType::F20},
};

// Keys by final byte, optionally after "1;" and the modifiers (`CSI 1;5A`).
struct LetterKey {
  char final;
  KeyType type;
};
constexpr LetterKey kLetterKeys[] = {
    {'A', KeyType::Up},   {'B', KeyType::Down}, {'C', KeyType::Right}, {'D', KeyType::Left},
    {'H', KeyType::Home}, {'F', KeyType::End},  {'P', KeyType::F1},    {'Q', KeyType::F2},
    {'R', KeyType::F3},   {'S', KeyType::F4},
};

// Whole sequences that are keys of one terminal. They read like editing commands, which
// terminals receive but never send, so no other meaning gets in the way. Checked before the
// tables above: st's Delete is `CSI P`, which would otherwise be F1.
struct FixedKey {
  std::string_view params;
  char final;
  KeyType type;
};
constexpr FixedKey kFixedKeys[] = {
    // st, outside keypad application mode.
    {"", 'P', KeyType::Delete},
    {"", 'M', KeyType::CtrlDelete},  // unless X10 mouse reports are expected
    {"2", 'K', KeyType::Delete},     // Shift+Delete
    {"4", 'h', KeyType::Insert},
    {"4", 'l', KeyType::Insert},  // Shift+Insert
    {"", 'L', KeyType::Insert},   // Ctrl+Insert
    {"2", 'J', KeyType::ShiftHome},
    {"", 'J', KeyType::CtrlEnd},
    {"", 'K', KeyType::ShiftEnd},
    // rxvt's Shift+arrows.
    {"", 'a', KeyType::ShiftUp},
    {"", 'b', KeyType::ShiftDown},
    {"", 'c', KeyType::ShiftRight},
    {"", 'd', KeyType::ShiftLeft},
};

bool isParamByte(char c) {
  return c >= 0x30 && c <= 0x3f;
}
bool isIntermediateByte(char c) {
  return c >= 0x20 && c <= 0x2f;
}
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<KeyType> numberedKey(int number) {
  for (const auto& k : kNumberedKeys)
    if (k.number == number) return k.type;
  return std::nullopt;
}

// The byte Ctrl and the character `c` send in the plain encoding, where there is one (xterm's
// table: Ctrl+2 is NUL, Ctrl+3 to Ctrl+7 are ESC to 0x1f, Ctrl+8 is DEL).
std::optional<unsigned char> plainControl(int c) {
  if ((c >= '@' && c <= '_') || (c >= 'a' && c <= 'z')) return static_cast<unsigned char>(c & 0x1f);
  if (c == ' ' || c == '2') return 0x00;
  if (c >= '3' && c <= '7') return static_cast<unsigned char>(0x1b + (c - '3'));
  if (c == '/') return 0x1f;
  if (c == '?' || c == '8') return 0x7f;
  return std::nullopt;
}

void appendUtf8(std::string& out, std::int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A key reported by its character `code` (and, from kitty, the shifted character): xterm's
// modifyOtherKeys and formatOtherKeys, kitty's keyboard protocol. It becomes the key the same
// press sends without them, so that Ctrl+D is Ctrl+D in every form. Keys with Super, Hyper or
// Meta have no such form and are dropped, as is kitty's private-use range (keypad and modifier
// keys of its own) and anything that is not a character.
Msg characterKey(int code, int shifted, Mods m) {
  if (m.other) return {};
  switch (code) {
    case 13:
      return makeKey(KeyType::Enter, m.alt);
    case 9:
      return makeKey(m.shift ? KeyType::ShiftTab : KeyType::Tab, m.alt);
    case 27:
      return makeKey(KeyType::Esc, m.alt);
    case 8:
    case 127:
      return makeKey(m.ctrl ? KeyType::CtrlH : KeyType::Backspace, m.alt);
    default:
      break;
  }
  int c = code;
  if (m.shift) {
    if (shifted > 0) {
      c = shifted;
    } else if (c >= 'a' && c <= 'z') {
      c -= 'a' - 'A';
    }
  }
  if (m.ctrl) {
    if (const auto b = plainControl(c)) return controlKey(*b, m.alt);
  }
  if (c < 0x20 || c == 0x7f || isC1(c) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff) ||
      (c >= 0xe000 && c <= 0xf8ff))
    return {};
  std::string text;
  appendUtf8(text, c);
  return runesKey(std::move(text), m.alt);
}

// `CSI code[:shifted[:base]] [; modifiers[:event] [; text]] u`.
Msg csiU(std::string_view params) {
  std::array<std::string_view, 3> fields{};
  std::size_t count = 0;
  while (true) {
    const std::size_t semi = params.find(';');
    if (count == fields.size()) return {};
    fields[count++] = params.substr(0, semi);
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  const auto key = numbers(fields[0], ':');
  const auto mods = count > 1 ? numbers(fields[1], ':') : std::vector<int>{1};
  for (const int v : key)
    if (v < 0) return {};
  for (const int v : mods)
    if (v < 0) return {};
  if (mods.size() > 1 && mods[1] == 3) return {};  // a release
  return characterKey(key[0], key.size() > 1 ? key[1] : 0, modsFrom(mods[0]));
}

// The key of a complete sequence with no intermediate bytes and a public parameter string.
Decoded keySequence(std::string_view params, char final, std::size_t length) {
  for (const auto& k : kFixedKeys)
    if (k.final == final && k.params == params) return decoded(length, makeKey(k.type));
  if (final == 'u') return decoded(length, csiU(params));
  if (params.find(':') != std::string_view::npos) return dropped(length);
  const auto v = numbers(params);
  for (const int x : v)
    if (x < 0) return dropped(length);
  const int first = v[0];
  const Mods mods = modsFrom(v.size() >= 2 ? v[1] : 1);
  auto numbered = [&](Mods m) -> Decoded {
    const auto type = numberedKey(first);
    if (!type) return dropped(length);
    return decoded(length, makeKey(withMods(*type, m), m.alt));
  };
  switch (final) {
    case '~':
      if (first == 200) return {length, {}, true};
      if (first == 27 && v.size() == 3)
        return decoded(length, characterKey(v[2], 0, modsFrom(v[1])));
      return numbered(mods);
    case '$':
      return numbered(Mods{.shift = true});
    case '^':
      return v.size() == 1 ? numbered(Mods{.ctrl = true}) : dropped(length);
    case '@':
      return v.size() == 1 ? numbered(Mods{.shift = true, .ctrl = true}) : dropped(length);
    case 'Z':
      return decoded(length, makeKey(KeyType::ShiftTab, mods.alt));
    default:
      break;
  }
  if (v.size() > 2 || (v.size() == 2 && first > 1)) return dropped(length);
  for (const auto& k : kLetterKeys)
    if (k.final == final) return decoded(length, makeKey(withMods(k.type, mods), mods.alt));
  return dropped(length);
}

// The Linux console's F1–F5: `ESC [ [ A` ... `ESC [ [ E`.
Decoded linuxFunctionKey(std::string_view seq, bool final) {
  static constexpr KeyType kKeys[] = {KeyType::F1, KeyType::F2, KeyType::F3, KeyType::F4,
                                      KeyType::F5};
  if (seq.size() < 4) return final ? dropped(seq.size()) : needMore();
  if (seq[3] < 'A' || seq[3] > 'E') return dropped(3);
  return decoded(4, makeKey(kKeys[seq[3] - 'A']));
}

}  // namespace

Decoded csi(std::string_view seq, bool final, Context& ctx) {
  const std::size_t size = seq.size();
  if (size > 2 && seq[2] == '[') return linuxFunctionKey(seq, final);
  if (size > 2 && seq[2] == 'M' && ctx.x10Mouse) return x10Mouse(seq, final);
  // The scan stops at the length limit, however many bytes have arrived, so that an overlong
  // sequence is cut at the same byte whether it came in one read or in many.
  const std::size_t scanEnd = std::min(size, kMax + 1);
  std::size_t i = 2;
  while (i < scanEnd && isParamByte(seq[i])) ++i;
  const std::size_t paramsEnd = i;
  const std::string_view params = seq.substr(2, paramsEnd - 2);
  // rxvt ends its Shift+key sequences in "$", otherwise an intermediate byte: after a lone
  // number it ends the sequence (a terminal's reply with "$", such as DECRQM's, has two).
  const bool rxvtShift = i < scanEnd && seq[i] == '$' && isDigits(params);
  if (!rxvtShift)
    while (i < scanEnd && isIntermediateByte(seq[i])) ++i;
  if (i > kMax) return dropped(kMax + 1);  // garbage: dropped up to the limit
  if (i >= size) {
    if (!final) return needMore();
    if (size == 2) return decoded(2, runesKey("[", true));  // Alt+[
    return dropped(size);                                   // a partial sequence
  }
  const auto f = static_cast<unsigned char>(seq[i]);
  if (!rxvtShift && (f < 0x40 || f > 0x7e)) return dropped(i);  // malformed: up to the odd byte
  const std::size_t length = i + 1;
  if (paramsEnd != i) return dropped(length);  // intermediate bytes: nothing of ours
  if (!params.empty() && params.front() == '<')
    return decoded(length, sgrMouse(params.substr(1), static_cast<char>(f)));
  if (!params.empty() && !isDigits(params.substr(0, 1)) && params.front() != ';')
    return dropped(length);  // private sequences (replies)
  return keySequence(params, static_cast<char>(f), length);
}

}  // namespace telvor::term::keyseq
