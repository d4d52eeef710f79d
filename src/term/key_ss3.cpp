// SS3 sequences (`ESC O` and one byte): cursor keys in application mode, F1–F4, keypad Enter,
// and rxvt's Ctrl+arrows (`ESC Oa` ... `ESC Od`).
#include "term/key_seq.h"

namespace telvor::term::keyseq {

namespace {

struct Ss3Key {
  char final;
  KeyType type;
};

constexpr Ss3Key kSs3Keys[] = {
    {'A', KeyType::Up},       {'B', KeyType::Down},      {'C', KeyType::Right},
    {'D', KeyType::Left},     {'H', KeyType::Home},      {'F', KeyType::End},
    {'P', KeyType::F1},       {'Q', KeyType::F2},        {'R', KeyType::F3},
    {'S', KeyType::F4},       {'M', KeyType::Enter},     {'a', KeyType::CtrlUp},
    {'b', KeyType::CtrlDown}, {'c', KeyType::CtrlRight}, {'d', KeyType::CtrlLeft},
};

}  // namespace

Decoded ss3(std::string_view seq, bool final) {
  if (seq.size() < 3) {
    if (!final) return needMore();
    return decoded(2, runesKey("O", true));  // Alt+Shift+O
  }
  for (const auto& k : kSs3Keys)
    if (k.final == seq[2]) return decoded(3, makeKey(k.type));
  return dropped(3);
}

}  // namespace telvor::term::keyseq
