/*
 * Text-level helpers around nlohmann JSON: a forgiving parse, escaping of control characters for
 * display, and cutting the first value off a longer text. Parsing repairs the input text and not
 * the parsed tree: bad UTF-8 is replaced up front, lone surrogate escapes after a first failed
 * parse. The functions share no state, so calls need no particular order.
 */
#include "models/json_util.h"

#include <fmt/format.h>

#include "base/text.h"

namespace telvor::models {

// Drops nlohmann's leading "[json.exception.<kind>.<id>] " tag and keeps the rest; a message
// without that tag comes back whole.
std::string jsonErrorMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

base::Result<nlohmann::ordered_json> parseJson(std::string_view text) {
  std::string repaired;
  if (!base::isValidUtf8(text)) {
    repaired = base::toValidUtf8(text);
    // `text` now views `repaired`, which therefore has to outlive both parse attempts.
    text = repaired;
  }
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    std::string withoutSurrogates;
    // The surrogate scan runs only once a parse has failed, so well-formed input does not pay for
    // it. If the second parse fails too, the error reported is that of the first.
    if (replaceLoneSurrogates(text, withoutSurrogates)) {
      try {
        return nlohmann::ordered_json::parse(withoutSurrogates);
      } catch (const std::exception&) {
      }
    }
    return base::fail(base::newError(jsonErrorMessage(e)));
  }
}

// DEL and C1 controls can stand raw only inside JSON strings, so the escaped text still decodes to
// the same values. Controls below 0x20, such as the newlines of indented output, pass through
// unchanged.
std::string escapeControlsForTerminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    // In valid UTF-8, 0xC2 always starts a character: C2 80..C2 9F are exactly the C1 controls.
    const bool c1 = b == 0xc2 && i + 1 < json.size() &&
                    static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(json[i + 1]) <= 0x9f;
    if (b == 0x7f) {
      out += "\\u007f";
    } else if (c1) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(json[++i]));
    } else {
      out += json[i];
    }
  }
  return out;
}

// The result keeps leading blanks: ` {"a":"}"} x` gives ` {"a":"}"}`, the quoted brace not being
// counted. Nothing is validated, and an unclosed value returns the whole text.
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
    return text.substr(0, i);
  }
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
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
  return text;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The code unit of "\uXXXX" at `pos`, or -1.
int32_t escapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
    return -1;
  }
  int32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = hexValue(text[i]);
    if (h < 0) {
      return -1;
    }
    unit = unit * 16 + h;
  }
  return unit;
}

}  // namespace

bool replaceLoneSurrogates(std::string_view text, std::string& out) {
  bool changed = false;
  std::string result;
  std::size_t copied = 0;  // text[0, copied) is in `result` (only tracked once something changed)
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    int32_t unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a \u escape, or not a surrogate
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (unit <= 0xDBFF) {
      int32_t low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a proper pair
        i += 12;
        continue;
      }
    }
    if (!changed) {
      result.reserve(text.size());
      changed = true;
    }
    result.append(text.substr(copied, i - copied));
    result.append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (!changed) {
    return false;
  }
  result.append(text.substr(copied));
  out = std::move(result);
  return true;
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

}  // namespace telvor::models
