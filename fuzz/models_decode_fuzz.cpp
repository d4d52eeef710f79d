// libFuzzer target for the record decoders: any bytes as a server answer body.
// Nothing may crash, and whatever decodes must encode to valid JSON.
//
//   build/fuzz/fuzz/fuzz_models_decode -max_total_time=30 fuzz/corpus/models_decode

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "models/json.h"

namespace {

template <typename T>
void check(std::string_view body) {
  auto decoded = telvor::models::decode<T>(body);
  if (decoded && !nlohmann::json::accept(telvor::models::encodeCompact(*decoded))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace telvor::models;
  check<SearchResponse>(body);
  check<ChatSessionDetailResponse>(body);
  check<std::vector<AgentSummary>>(body);
  check<ChatSessionsResponse>(body);
  check<CategorizedFilesSnapshot>(body);
  check<SendMessagePayload>(body);
  return 0;
}
