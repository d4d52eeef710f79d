#include "base/json_util.h"

#include "base/text.h"

namespace telvor::base {

std::string jsonErrorMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<nlohmann::ordered_json> parseJson(std::string_view text) {
  try {
    if (isValidUtf8(text)) return nlohmann::ordered_json::parse(text);
    return nlohmann::ordered_json::parse(toValidUtf8(text));
  } catch (const std::exception& e) {
    return fail(newError(jsonErrorMessage(e)));
  }
}

std::string jsonKindName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace telvor::base
