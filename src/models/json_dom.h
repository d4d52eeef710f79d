#pragma once
// Fast, lenient JSON reading on simdjson's DOM, shared by the record decoders and the stream
// parser. Internal to the server-client packages (models, parser); heavy header.
//
// Lenient: invalid UTF-8 becomes U+FFFD (byte by byte), an escaped lone UTF-16 surrogate
// ("\ud800") becomes U+FFFD, an integer beyond 64 bits becomes a double, and a number beyond a
// double's range becomes the largest double of its sign, instead of failing the whole document.
// A repaired number is still a number. Nesting deeper than
// `kMaxDepth` is refused (simdjson parses iteratively, and everything that walks a
// document afterwards may then recurse safely).

#include <simdjson.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace telvor::models::jsondom {

inline constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;  // 1024

// A reusable decoder: one simdjson parser and its scratch buffers. Not thread-safe; a value
// returned by `parse` lives until the next `parse` or `release`.
class LenientParser {
 public:
  LenientParser();  // buffers are allocated by the first parse

  // Parses one JSON document (white space around it allowed).
  simdjson::error_code parse(std::string_view text, simdjson::dom::element& out);

  // Frees the buffers when they grew beyond `keepBytes` (after a huge document).
  void shrink(std::size_t keepBytes);

 private:
  simdjson::dom::parser parser_;
  std::string scratch_;
  std::string scratch2_;
};

// The decoder's error text, starting with a lower-case letter ("the JSON document has an
// improper structure: ...").
std::string errorText(simdjson::error_code error);

// A short name of a value's kind: "object", "array", "string", "number", "bool", "null".
std::string_view kindName(simdjson::dom::element value);

// A copy as a nlohmann value: objects sorted by key (the last of duplicate keys wins); integers
// kept exactly; a number written with a fraction or exponent whose value is integral and fits 64
// bits becomes an integer (so 12.0 is written back as 12, as the server writes it).
nlohmann::json toNlohmann(simdjson::dom::element value);
nlohmann::json toNlohmann(simdjson::dom::object object);

}  // namespace telvor::models::jsondom
