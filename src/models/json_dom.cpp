#include "models/json_dom.h"

#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace telvor::models::jsondom {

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

LenientParser::LenientParser() = default;

simdjson::error_code LenientParser::parse(std::string_view text, simdjson::dom::element& out) {
  auto error = parser_.parse(text.data(), text.size()).get(out);
  if (error == simdjson::UTF8_ERROR) {
    scratch_ = base::toValidUtf8(text);
    text = scratch_;
    error = parser_.parse(text.data(), text.size()).get(out);
  }
  if (error == simdjson::STRING_ERROR && replaceLoneSurrogates(text, scratch2_)) {
    error = parser_.parse(scratch2_.data(), scratch2_.size()).get(out);
  }
  return error;
}

void LenientParser::shrink(std::size_t keepBytes) {
  if (parser_.capacity() > keepBytes) {
    parser_ = simdjson::dom::parser();
  }
  if (scratch_.capacity() > keepBytes) {
    std::string().swap(scratch_);
  }
  if (scratch2_.capacity() > keepBytes) {
    std::string().swap(scratch2_);
  }
}

std::string errorText(simdjson::error_code error) {
  std::string text = simdjson::error_message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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

std::string_view kindName(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

nlohmann::json toNlohmann(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT:
      return toNlohmann(simdjson::dom::object(value));
    case simdjson::dom::element_type::ARRAY: {
      auto out = nlohmann::json::array();
      for (auto item : simdjson::dom::array(value)) {
        out.push_back(toNlohmann(item));
      }
      return out;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(std::string_view(value));
    case simdjson::dom::element_type::INT64:
      return int64_t(value);
    case simdjson::dom::element_type::UINT64:
      return uint64_t(value);
    case simdjson::dom::element_type::DOUBLE: {
      double d = double(value);
      if (std::trunc(d) == d) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return static_cast<int64_t>(d);
        }
        if (d >= 0 && d < 18446744073709551616.0) {
          return static_cast<uint64_t>(d);
        }
      }
      return d;
    }
    case simdjson::dom::element_type::BOOL:
      return bool(value);
    case simdjson::dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

nlohmann::json toNlohmann(simdjson::dom::object object) {
  auto out = nlohmann::json::object();
  for (auto field : object) {
    out[std::string(field.key)] = toNlohmann(field.value);
  }
  return out;
}

}  // namespace telvor::models::jsondom
