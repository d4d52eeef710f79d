// The Alt prefix: ESC followed by a key is that key with Alt (Alt+B arrives as ESC b), and ESC
// followed by a whole sequence is that sequence's key with Alt (rxvt's Alt+Up is ESC ESC [A).
#include "term/key_seq.h"

namespace telvor::term::keyseq {

Decoded altPrefix(std::string_view seq, bool final, Context& ctx) {
  const auto c = static_cast<unsigned char>(seq[1]);
  if (c == 0x1b) {
    // In a run of ESC bytes each is a key of its own, except the last two (Alt+Esc): deciding
    // that here keeps the recursion below one level deep however long the run.
    if (seq.size() > 2 && seq[2] == '\x1b') return decoded(1, makeKey(KeyType::Esc));
    // Only a sequence takes a second prefix: ESC ESC b is Esc, then Alt+B (GNU screen holds a
    // lone Esc back until the next key comes).
    if (seq.size() > 2 && std::string_view("[O]P_^X").find(seq[2]) == std::string_view::npos)
      return decoded(1, makeKey(KeyType::Esc));
    Decoded inner = escape(seq.substr(1), final, ctx);
    if (inner.length == 0) return needMore();
    ++inner.length;
    if (const auto* k = inner.msg.msg_as<KeyMsg>()) {
      KeyMsg withAlt = *k;
      withAlt.alt = true;
      inner.msg = std::move(withAlt);
    }
    return inner;  // a mouse report keeps its own modifiers; a paste opens as it would alone
  }
  if (c < 0x20 || c == 0x7f) return decoded(2, controlKey(c, true));
  std::int32_t cp = -1;
  const int n = utf8Length(seq, 1, cp);
  if (n < 0) return final ? dropped(seq.size()) : needMore();
  // An invalid byte is left to the caller, which drops it; so is the ESC before it.
  if (n == 0) return dropped(1);
  const auto length = 1 + static_cast<std::size_t>(n);
  if (isC1(cp)) return dropped(length);
  return decoded(length, runesKey(std::string(seq.substr(1, static_cast<std::size_t>(n))), true));
}

}  // namespace telvor::term::keyseq
