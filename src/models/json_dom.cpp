#include "models/json_dom.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "models/json_util.h"

namespace telvor::models::jsondom {

namespace {

// A well-formed JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// How a number token that the decoder refuses is made readable, as a decoder that reads every
// number as a double would see it: an integer beyond 64 bits becomes the double it is closest
// to, and a number beyond a double's range the largest double of its sign (JSON has no
// infinity). Either stays a number, so that a field expecting text treats it as it treats any
// number: not as the text of its digits.
enum class NumberRepair { None, AsDouble, Saturated };

// The largest finite double, written so that it reads back exactly.
constexpr std::string_view kLargestDouble = "1.7976931348623157e308";

NumberRepair repairFor(std::string_view token) {
  if (!isJsonNumber(token)) return NumberRepair::None;
  errno = 0;
  const double value = std::strtod(std::string(token).c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) return NumberRepair::Saturated;
  if (token.find_first_of(".eE") != std::string_view::npos) return NumberRepair::None;
  int64_t asSigned = 0;
  uint64_t asUnsigned = 0;
  const char* end = token.data() + token.size();
  const bool fits = std::from_chars(token.data(), end, asSigned).ec == std::errc() ||
                    std::from_chars(token.data(), end, asUnsigned).ec == std::errc();
  return fits ? NumberRepair::None : NumberRepair::AsDouble;
}

// `text` with every number token repaired as above, so that the rest of the document still
// decodes: under a key the client does not read it is ignored like any other value, and a field
// reads it as it reads any number beyond its range. False (and `out` untouched) when there is
// none.
bool repairNumbers(std::string_view text, std::string& out) {
  std::string result;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() &&
           std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) {
      ++i;
    }
    const std::string_view token = text.substr(start, i - start);
    const NumberRepair repair = repairFor(token);
    if (repair == NumberRepair::None) continue;
    if (!changed) {
      result.reserve(text.size() + 16);
      changed = true;
    }
    result.append(text.substr(copied, start - copied));
    if (repair == NumberRepair::Saturated) {
      if (token.front() == '-') result.push_back('-');
      result.append(kLargestDouble);
    } else {
      result.append(token).append(".0");
    }
    copied = i;
  }
  if (!changed) return false;
  result.append(text.substr(copied));
  out = std::move(result);
  return true;
}

}  // namespace

LenientParser::LenientParser() = default;

simdjson::error_code LenientParser::parse(std::string_view text, simdjson::dom::element& out) {
  auto error = parser_.parse(text.data(), text.size()).get(out);
  // Each repair is made at most once, in whatever order the decoder meets the faults; each
  // writes into the scratch buffer that `text` does not point into.
  bool utf8Repaired = false, surrogatesRepaired = false, numbersRepaired = false;
  std::string* spare = &scratch_;
  while (error != simdjson::SUCCESS) {
    std::string& into = *spare;
    if (error == simdjson::UTF8_ERROR && !utf8Repaired) {
      into = base::toValidUtf8(text);
      utf8Repaired = true;
    } else if (error == simdjson::STRING_ERROR && !surrogatesRepaired &&
               models::replaceLoneSurrogates(text, into)) {
      surrogatesRepaired = true;
    } else if (error == simdjson::NUMBER_ERROR && !numbersRepaired && repairNumbers(text, into)) {
      numbersRepaired = true;
    } else {
      break;
    }
    text = into;
    spare = spare == &scratch_ ? &scratch2_ : &scratch_;
    error = parser_.parse(text.data(), text.size()).get(out);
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
