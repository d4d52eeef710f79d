// Mouse reports: SGR (`CSI < b ; x ; y M/m`), and X10 (`ESC[M` and three raw bytes) where the
// decoder was told to expect them.
#include "term/key_seq.h"

namespace telvor::term::keyseq {

namespace {

// The two low bits pick from a group of four; 64 selects the wheel group, 128 the extra one. So 65
// is WheelDown, and 16 is Ctrl with the left button.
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
  // Bit 32 wins over release: a move report ending in `m` is still Motion.
  if (motion) {
    m.action = MouseAction::Motion;
  } else if (release) {
    m.action = MouseAction::Release;
  } else {
    m.action = MouseAction::Press;
  }
  return m;
}

}  // namespace

Msg sgrMouse(std::string_view params, char final) {
  if (final != 'M' && final != 'm') return {};
  const auto v = numbers(params);
  // Reported cells count from 1. A missing b reads as 0, the left button, but a missing x or y
  // also reads as 0 and is refused.
  if (v.size() != 3 || v[0] < 0 || v[1] < 1 || v[2] < 1) return {};
  return mouseFromButton(v[0], v[1] - 1, v[2] - 1, final == 'm');
}

Decoded x10Mouse(std::string_view seq, bool final) {
  if (seq.size() < 6) return final ? dropped(seq.size()) : needMore();
  const int cb = static_cast<unsigned char>(seq[3]) - 32;
  // 32 for the encoding and 1 to count from 0: byte 33 is column 0.
  const int cx = static_cast<unsigned char>(seq[4]) - 33;
  const int cy = static_cast<unsigned char>(seq[5]) - 33;
  if (cb < 0) return dropped(6);
  // Low bits 3 mean release, except with the motion bit: 35 is movement with no button held.
  const bool release = (cb & 3) == 3 && !(cb & 64) && !(cb & 32);
  MouseMsg m = mouseFromButton(cb, cx < 0 ? 0 : cx, cy < 0 ? 0 : cy, release);
  if (release) m.button = MouseButton::None;
  return decoded(6, m);
}

}  // namespace telvor::term::keyseq
