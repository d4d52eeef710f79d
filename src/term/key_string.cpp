// String sequences (OSC, DCS, APC, PM, SOS): terminal replies, dropped whole.
#include <algorithm>

#include "term/key_seq.h"

namespace telvor::term::keyseq {

Decoded stringSequence(std::string_view seq, bool final, std::size_t& scanned) {
  // As with the other sequences, only the first kMaxString bytes are searched for the
  // terminator (BEL or ESC \), whatever the reads.
  constexpr std::size_t kMax = KeyDecoder::kMaxString;
  const std::size_t avail = seq.size();
  const std::size_t scanEnd = std::min(avail, kMax);
  for (std::size_t i = std::max<std::size_t>(2, scanned); i < scanEnd; ++i) {
    if (seq[i] == '\x07') {
      scanned = 0;
      return dropped(i + 1);
    }
    if (seq[i] == '\x1b' && i + 1 < scanEnd && seq[i + 1] == '\\') {
      scanned = 0;
      return dropped(i + 2);
    }
  }
  if (avail >= kMax) {
    scanned = 0;
    return dropped(kMax);  // garbage: dropped up to the limit
  }
  // The last byte may be the ESC of a terminator whose second half is still to come.
  scanned = avail - 1;
  if (!final) return needMore();
  scanned = 0;
  // ESC and the introducer alone: Alt and that key.
  if (avail == 2) return decoded(2, runesKey(std::string(1, seq[1]), true));
  return dropped(avail);
}

}  // namespace telvor::term::keyseq
