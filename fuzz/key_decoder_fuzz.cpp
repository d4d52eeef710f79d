// libFuzzer target: the key decoder never crashes, never hangs, and never hands a model an
// escape character, whatever bytes arrive and however they are split across reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telvor::term;
  if (size == 0) return 0;
  // The first byte chooses the read size, so splits land everywhere.
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  KeyDecoder decoder;
  std::vector<Msg> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    decoder.feed(bytes.substr(i, chunk), out);
    if (i % 3 == 0 && decoder.needsFlush()) decoder.flush(out);
  }
  decoder.flush(out);
  for (const auto& m : out) {
    if (const auto* k = m.msg_as<KeyMsg>()) {
      if (k->runes.find('\x1b') != std::string::npos) std::abort();
    } else if (!m.is<MouseMsg>()) {
      std::abort();
    }
  }
  return 0;
}
