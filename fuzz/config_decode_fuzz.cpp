// libFuzzer target: any bytes as the configuration file. Decoding never crashes, and whatever
// decodes encodes to a file that decodes to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  telvor::config::parseBool(text);
  auto decoded = telvor::config::decodeConfig(text);
  if (!decoded) return 0;
  const std::string encoded = telvor::config::encodeConfig(*decoded);
  auto again = telvor::config::decodeConfig(encoded);
  if (!again) std::abort();
  if (telvor::config::encodeConfig(*again) != encoded) std::abort();
  return 0;
}
