#pragma once
// What kind of value a possibly missing JSON value is, and its text or truth when it is of that
// kind. Internal to the parser (parser/*.cpp).

#include <optional>
#include <string>
#include <string_view>

#include "parser/packet.h"

namespace telvor::parser {

inline bool isString(const MaybeValue& v) {
  return v && v->type() == simdjson::dom::element_type::STRING;
}
inline bool isBool(const MaybeValue& v) {
  return v && v->type() == simdjson::dom::element_type::BOOL;
}
inline bool isNullOrMissing(const MaybeValue& v) {
  return !v || v->is_null();
}

inline std::string_view stringView(const MaybeValue& v) {
  return std::string_view(*v);
}

inline std::optional<std::string> optionalText(const MaybeValue& v) {
  if (!isString(v)) {
    return std::nullopt;
  }
  return std::string(stringView(v));
}

inline bool boolOr(const MaybeValue& v, bool fallback) {
  return isBool(v) ? bool(*v) : fallback;
}

}  // namespace telvor::parser
