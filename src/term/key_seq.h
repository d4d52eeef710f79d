#pragma once
// The escape-sequence families of the key decoder (term/key.h), one small unit each:
//
//   key_csi.cpp     CSI: keys by number (`~`, rxvt's `$ ^ @`) and by letter, modifyOtherKeys and
//                   `CSI u` keys, the Linux console's F1–F5, st's editing keys
//   key_ss3.cpp     SS3 (`ESC O`): application-mode arrows, F1–F4, rxvt's Ctrl+arrows
//   key_mouse.cpp   SGR and X10 mouse reports
//   key_string.cpp  string sequences (OSC, DCS, APC, PM, SOS): terminal replies, dropped
//   key_alt.cpp     the Alt prefix: ESC followed by a key or by another sequence
//   key_names.cpp   the one table of key names and of the modified forms of each key
//
// Each family gets `seq`, the bytes from the ESC that starts a sequence to the end of what has
// arrived so far, and `final`, true when no more bytes will come (the ESC time-out passed). It
// says how many bytes the sequence took and what it means, or that it needs more bytes; the
// answer for the complete bytes never depends on how they were split into reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/key.h"

namespace telvor::term::keyseq {

struct Decoded {
  std::size_t length = 0;   // bytes taken; 0: incomplete, wait for more
  Msg msg;                  // the key or mouse event; empty when the sequence means nothing here
  bool pasteStart = false;  // the sequence opens a bracketed paste
};

inline Decoded needMore() {
  return {};
}
inline Decoded dropped(std::size_t length) {
  return {length, {}, false};
}
inline Decoded decoded(std::size_t length, Msg msg) {
  return {length, std::move(msg), false};
}

// What a family may need besides the bytes.
struct Context {
  // How far the string sequence at the front was already searched for its end, so that a long
  // reply arriving in many small reads is not searched again from its start on every read.
  std::size_t& stringScanned;
  bool x10Mouse = false;
};

// Any sequence (seq[0] is ESC): sends it to its family.
Decoded escape(std::string_view seq, bool final, Context& ctx);

Decoded csi(std::string_view seq, bool final, Context& ctx);
Decoded ss3(std::string_view seq, bool final);
Decoded stringSequence(std::string_view seq, bool final, std::size_t& scanned);
Decoded altPrefix(std::string_view seq, bool final, Context& ctx);
// `ESC[M` and three raw bytes.
Decoded x10Mouse(std::string_view seq, bool final);
// `CSI < b ; x ; y M` (press, motion) or `m` (release); `params` is what follows the "<".
// Empty when malformed.
Msg sgrMouse(std::string_view params, char final);

// The numbers of a parameter list such as "1;5": an empty one is 0, anything not a number -1.
std::vector<int> numbers(std::string_view params, char separator = ';');

// Modifiers as terminals encode them in a parameter: 1 + a bit mask (1 Shift, 2 Alt, 4 Ctrl,
// then Meta or Super, Hyper, Meta, Caps Lock, Num Lock).
struct Mods {
  bool shift = false, alt = false, ctrl = false;
  bool other = false;  // Super, Hyper or Meta (Caps Lock and Num Lock are not modifiers here)
};
Mods modsFrom(int param);

// The key's own Shift, Ctrl or Ctrl+Shift form where there is one (Shift+Up, Ctrl+Home,
// Ctrl+Delete, ...), else the key itself.
KeyType withMods(KeyType base, Mods mods);

KeyMsg makeKey(KeyType type, bool alt = false);
// The key of a C0 control byte or DEL.
KeyMsg controlKey(unsigned char b, bool alt);
KeyMsg runesKey(std::string text, bool alt);

// Length of the UTF-8 sequence at s[pos]: > 0 valid, 0 invalid, -1 a valid but incomplete
// prefix at the end of `s`.
int utf8Length(std::string_view s, std::size_t pos, std::int32_t& cp);
inline bool isC1(std::int32_t cp) {
  return cp >= 0x80 && cp < 0xa0;
}

}  // namespace telvor::term::keyseq
