/*
 * Parses JSON text into values or readable errors, cuts the first value off a longer text, and
 * names the kinds of values. Broken UTF-8 is replaced before parsing, and what the parser throws
 * leaves here as an error result.
 */
#include "base/json_util.h"

#include "base/text.h"

namespace telvor::base {

std::string jsonErrorMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    // Drops the library's tag: "[json.exception.parse_error.101] parse error" becomes "parse
    // error". Without a closing "] " the text stays whole.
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

std::string_view firstJsonValue(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i == text.size()) return text;
  const char opener = text[i];
  if (opener != '{' && opener != '[' && opener != '"') {
    while (i < text.size() && !isBlank(text[i]) &&
           std::string_view("{}[]\",").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    // A bare number or word ends at a blank or at punctuation: " 12, 3" gives " 12", with the
    // leading blank kept.
    return text.substr(0, i);
  }
  // Braces and brackets share one counter, so the scan does not check that they match. In
  // {"a":[1]} x the depth runs 1, 2, 1, 0 and the cut falls after the last brace.
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return text.substr(0, i + 1);
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return text.substr(0, i + 1);
    }
  }
  // An unclosed value comes back as the whole text.
  return text;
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
