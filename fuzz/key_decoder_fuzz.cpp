// libFuzzer target: the key decoder never crashes, never hangs, never hands a model an escape
// character or a key without a name, and decodes the same messages however the bytes are split
// across reads.
//
// The input is a list of split points followed by the bytes: the first byte says how many split
// bytes follow (its low four bits), each one the length of the next read (0 ends the list
// early), and whether X10 mouse reports are expected (bit 4).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "term/key.h"

namespace {

using telvor::term::KeyDecoder;
using telvor::term::KeyMsg;
using telvor::term::MouseMsg;
using telvor::term::Msg;

// A message as comparable text; aborts on anything the decoder must not produce.
std::string describe(const Msg& m) {
  if (const auto* k = m.msg_as<KeyMsg>()) {
    if (k->runes.find('\x1b') != std::string::npos) std::abort();
    if (k->type == telvor::term::KeyType::Runes ? k->runes.empty() && !k->paste
                                                : k->string().empty())
      std::abort();
    if (k->paste && k->runes.size() > KeyDecoder::kMaxPaste) std::abort();
    return "key " + std::to_string(static_cast<int>(k->type)) + (k->alt ? " alt " : " ") +
           (k->paste ? "paste " : "") + k->runes;
  }
  if (const auto* mouse = m.msg_as<MouseMsg>()) {
    if (mouse->x < 0 || mouse->y < 0) std::abort();
    return "mouse " + mouse->string();
  }
  std::abort();
}

// The messages in comparable form. Typed text may arrive as one message or several, depending
// on the reads: consecutive plain text messages are joined.
std::vector<std::string> describeAll(const std::vector<Msg>& out) {
  std::vector<std::string> all;
  all.reserve(out.size());
  bool lastWasText = false;
  for (const auto& m : out) {
    const std::string d = describe(m);
    const auto* k = m.msg_as<KeyMsg>();
    // A blank typed alone is the Space key; inside typed text it is part of the text.
    const bool text =
        k != nullptr && !k->alt && !k->paste &&
        (k->type == telvor::term::KeyType::Runes || k->type == telvor::term::KeyType::Space);
    if (text) {
      if (!lastWasText) all.emplace_back("text ");
      all.back() += k->runes;
    } else {
      all.push_back(d);
    }
    lastWasText = text;
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t splitCount = data[0] % 16;
  const bool x10Mouse = (data[0] & 0x10) != 0;
  if (splitCount + 1 > size) splitCount = size - 1;
  std::vector<std::size_t> reads(data + 1, data + 1 + splitCount);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + splitCount),
                               size - 1 - splitCount);

  // All at once.
  KeyDecoder whole;
  whole.setX10Mouse(x10Mouse);
  std::vector<Msg> expected;
  whole.feed(bytes, expected);
  whole.flush(expected);
  const auto want = describeAll(expected);

  // The same bytes in reads of the chosen lengths (then one byte at a time), with no time-out
  // in between: nothing may change.
  KeyDecoder split;
  split.setX10Mouse(x10Mouse);
  std::vector<Msg> got;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < bytes.size(); ++i) {
    const std::size_t n = i < reads.size() && reads[i] > 0 ? reads[i] : 1;
    split.feed(bytes.substr(pos, n), got);
    pos += std::min(n, bytes.size() - pos);
  }
  split.flush(got);
  if (describeAll(got) != want) std::abort();

  // Time-outs in the middle of sequences may change the messages, but not their safety.
  KeyDecoder timed;
  timed.setX10Mouse(x10Mouse);
  std::vector<Msg> timedOut;
  pos = 0;
  for (std::size_t i = 0; pos < bytes.size(); ++i) {
    const std::size_t n = i < reads.size() && reads[i] > 0 ? reads[i] : 3;
    timed.feed(bytes.substr(pos, n), timedOut);
    pos += std::min(n, bytes.size() - pos);
    if (i % 2 == 0 && timed.needsFlush()) timed.flush(timedOut);
  }
  timed.flush(timedOut);
  describeAll(timedOut);
  if (timed.needsFlush()) std::abort();  // a flush leaves nothing waiting for the time-out
  return 0;
}
