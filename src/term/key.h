#pragma once
// Keyboard, mouse and paste input: the messages and the decoder that produces them.
//
// The decoder reads the bytes of the common terminals (local tty or SSH channel) with fixed
// tables, independent of TERM: printable UTF-8 runs, Enter, Tab, Backspace, Esc, arrows with
// Shift/Ctrl/Alt, Home/End, Page Up/Down, Insert/Delete, F1–F20, Ctrl+letters, Alt+key (ESC
// prefix), bracketed paste (one message, however long) and SGR (1006) mouse reports; besides
// xterm's own forms it knows rxvt's (`ESC[a`, `ESC Oc`, `ESC[3^`, the `$`/`^`/`@` suffixes),
// st's editing keys (`ESC[P`, `ESC[M`, ...), the Linux console's F1–F5 (`ESC[[A`), and keys
// reported as `CSI 27;m;c~` (xterm's modifyOtherKeys) or `CSI c;m u` (xterm's formatOtherKeys,
// kitty), which decode to the same keys as their plain forms (Ctrl+D as Ctrl+D). X10 mouse reports
// (`ESC[M` and three bytes) are read only when asked for: otherwise `ESC[M` is st's Ctrl+Delete.
// Unknown or malformed sequences are dropped and never reach a model; invalid UTF-8 bytes are
// dropped. Sequences may be split across reads at any byte. A lone ESC stays pending until more
// input arrives or the caller's time-out calls `flush()`.
//
// The escape sequences are decoded by family, one unit each (see key_seq.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/msg.h"

namespace telvor::term {

// clang-format off
enum class KeyType {
  Runes,  // printable text in `runes` (also pasted text)
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Esc,
  Space,
  Up,
  Down,
  Left,
  Right,
  ShiftUp,
  ShiftDown,
  ShiftLeft,
  ShiftRight,
  CtrlUp,
  CtrlDown,
  CtrlLeft,
  CtrlRight,
  CtrlShiftUp,
  CtrlShiftDown,
  CtrlShiftLeft,
  CtrlShiftRight,
  Home,
  End,
  ShiftHome,
  ShiftEnd,
  CtrlHome,
  CtrlEnd,
  PgUp,
  PgDown,
  CtrlPgUp,
  CtrlPgDown,
  Insert,
  Delete,
  CtrlDelete,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20,
  CtrlAt,  // Ctrl+@ / Ctrl+Space (NUL)
  CtrlA, CtrlB, CtrlC, CtrlD, CtrlE, CtrlF, CtrlG, CtrlH, CtrlJ, CtrlK, CtrlL, CtrlN, CtrlO,
  CtrlP, CtrlQ, CtrlR, CtrlS, CtrlT, CtrlU, CtrlV, CtrlW, CtrlX, CtrlY, CtrlZ,
  CtrlBackslash,
  CtrlCloseBracket,
  CtrlCaret,
  CtrlUnderscore,
};
// clang-format on

struct KeyMsg {
  KeyType type = KeyType::Runes;
  std::string runes;  // UTF-8 text for Runes (and " " for Space)
  bool alt = false;
  bool paste = false;

  // "a", "enter", "ctrl+c", "alt+x", "shift+up", "pgup", ... (pasted text as "[text]").
  std::string string() const;
};

enum class MouseAction { Press, Release, Motion };
enum class MouseButton {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward,
  Button10,
  Button11,
};

struct MouseMsg {
  int x = 0;  // column, from 0
  int y = 0;  // row, from 0
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  MouseAction action = MouseAction::Press;
  MouseButton button = MouseButton::None;

  bool isWheel() const {
    return button == MouseButton::WheelUp || button == MouseButton::WheelDown ||
           button == MouseButton::WheelLeft || button == MouseButton::WheelRight;
  }
  std::string string() const;
};

// Written when a program takes the terminal: xterm is asked to send Alt+key (Meta+key) as ESC
// followed by the key (metaSendsEscape, altSendsEscape). Its default sets the key's eighth bit
// instead, which arrives as a Latin-1 letter (Alt+B as "â"), indistinguishable from typed text.
// The user's own settings are saved first (XTSAVE) and come back with `kRestoreMetaKeys`
// (XTRESTORE). Terminals without these modes ignore both, except st, which takes the save for a
// cursor save: it is written before the alternate screen is entered, which saves the cursor anew.
inline constexpr std::string_view kEscapePrefixedMeta =
    "\x1b[?1036s\x1b[?1039s\x1b[?1036h\x1b[?1039h";
// Written before the program leaves the terminal (before the alternate screen is left).
inline constexpr std::string_view kRestoreMetaKeys = "\x1b[?1036r\x1b[?1039r";

class KeyDecoder {
 public:
  // Whether `ESC[M` starts an X10 mouse report (three raw bytes follow) rather than being a key.
  // Only a terminal asked for mouse reports without SGR encoding (1006) sends those; with SGR
  // asked for, as the programs here do, every terminal that reports the mouse at all uses SGR.
  void setX10Mouse(bool on) { x10Mouse_ = on; }

  // Decodes `bytes` (appended to what is pending) and appends the complete messages to `out`.
  void feed(std::string_view bytes, std::vector<Msg>& out);
  // True when bytes wait for more input (a lone ESC, a partial sequence, an open paste).
  bool pending() const { return !buf_.empty() || inPaste_; }
  // True when pending bytes are waiting for the ESC time-out (not an open paste).
  bool needsFlush() const { return !buf_.empty() && !inPaste_; }
  // Called when no more bytes arrived within the ESC time-out: a lone ESC becomes Esc, ESC plus
  // an introducer becomes Alt+that key, anything else partial is dropped. An open paste is kept
  // (pastes end with their closing marker, however slowly it arrives).
  void flush(std::vector<Msg>& out);

  // The longest escape sequence accepted; longer ones are dropped as garbage.
  static constexpr std::size_t kMaxSequence = 256;
  // The longest string sequence (a terminal's reply: OSC, DCS, APC, PM, SOS), terminator included.
  static constexpr std::size_t kMaxString = 4096;
  // Pastes longer than this are cut (the rest up to the closing marker is dropped).
  static constexpr std::size_t kMaxPaste = 64u << 20;

 private:
  void decode(std::vector<Msg>& out, bool final);
  void continuePaste(std::vector<Msg>& out);

  std::string buf_;
  // How far the string sequence waiting in buf_ was already searched for its end, so that a
  // reply arriving in many small reads is not searched again from its start on every read.
  std::size_t stringScanned_ = 0;
  bool x10Mouse_ = false;
  bool inPaste_ = false;
  std::string paste_;
  std::size_t pasteScan_ = 0;
  bool pasteOverflow_ = false;
};

}  // namespace telvor::term
