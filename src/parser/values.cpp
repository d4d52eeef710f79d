// The value rules: how a JSON value of any kind reads as the integer, text or tool name a
// record wants, and what white space around a line is.

#include "parser/packet.h"

#include <utf8proc.h>

#include <cstdint>

#include "models/json.h"
#include "parser/value_kinds.h"

namespace telvor::parser {

namespace {

using simdjson::dom::element_type;

// The UTF-8 sequence of a Unicode White_Space character (other than ASCII) at `pos`, as its
// length, or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t left = s.size() - pos;
  if (left >= 2 && byte(pos) == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) {
    return 2;
  }
  if (left >= 3 && byte(pos) == 0xE1 && byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) {
    return 3;
  }
  if (left >= 3 && byte(pos) == 0xE2 && byte(pos + 1) == 0x80) {
    unsigned char c = byte(pos + 2);
    if (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) {
      return 3;  // U+2000-200A, 2028, 2029, 202F
    }
  }
  if (left >= 3 && byte(pos) == 0xE2 && byte(pos + 1) == 0x81 && byte(pos + 2) == 0x9F) {
    return 3;
  }
  if (left >= 3 && byte(pos) == 0xE3 && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) {
    return 3;
  }
  return 0;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

MaybeValue lookup(simdjson::dom::object object, std::string_view key) {
  MaybeValue found;
  for (auto field : object) {
    if (field.key == key) {
      found = field.value;
    }
  }
  return found;
}

int64_t jsonInt(const MaybeValue& value) {
  if (!value) {
    return 0;
  }
  double d = 0;
  switch (value->type()) {
    case element_type::INT64: {
      int64_t i = value->get_int64().value_unsafe();
      constexpr int64_t kExact = int64_t{1} << 53;  // the double round trip changes nothing here
      if (i >= -kExact && i <= kExact) {
        return i;
      }
      d = static_cast<double>(i);
      break;
    }
    case element_type::UINT64:
      d = static_cast<double>(value->get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      d = value->get_double().value_unsafe();
      break;
    default:
      return 0;
  }
  // Truncation toward zero; values beyond the 64-bit range (which the server does not send)
  // saturate rather than being undefined.
  if (d >= 9223372036854775808.0) {
    return INT64_MAX;
  }
  if (d <= -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(d);
}

std::string jsonString(const MaybeValue& value) {
  if (!isString(value)) {
    return {};
  }
  return std::string(stringView(value));
}

std::string toString(const MaybeValue& value) {
  if (!value) {
    return {};
  }
  if (isString(value)) {
    return std::string(stringView(value));
  }
  return models::jsondom::toNlohmann(*value).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

std::string_view trimWhiteSpace(std::string_view text) {
  if (!text.empty() && text.front() == '{' && text.back() == '}') {
    return text;  // the usual line
  }
  for (;;) {
    if (text.empty()) {
      return text;
    }
    if (isAsciiSpace(text.front())) {
      text.remove_prefix(1);
    } else if (std::size_t n = unicodeSpaceAt(text, 0)) {
      text.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (text.empty()) {
      return text;
    }
    if (isAsciiSpace(text.back())) {
      text.remove_suffix(1);
      continue;
    }
    // A non-ASCII space ends in a continuation byte; try the 2- and 3-byte forms.
    std::size_t n = 0;
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (text.size() >= len && unicodeSpaceAt(text, text.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

std::string deriveToolName(std::string_view packetType) {
  std::string_view base = packetType;
  if (base.ends_with("_start")) {
    base.remove_suffix(6);
  }
  std::string out;
  out.reserve(base.size());
  bool wordStart = true;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(base.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(base.size());
  while (pos < size) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {  // an invalid byte is kept as it is
      out += static_cast<char>(bytes[pos]);
      ++pos;
      wordStart = false;
      continue;
    }
    pos += n;
    if (cp == '_') {
      cp = ' ';
    }
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == ' ') {
      wordStart = true;
    } else {
      cp = wordStart ? utf8proc_totitle(cp) : utf8proc_tolower(cp);
      wordStart = false;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}
}  // namespace telvor::parser
