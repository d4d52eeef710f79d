// Decoding of the records by their field lists: a missing key or null gives an absent optional
// or the zero value; unknown keys are ignored; a value of the wrong kind is an error.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/json_dom.h"

namespace telvor::models {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Carries the first decoding error and the path of the value being read ("AgentSummary.id").
class Decoder {
 public:
  bool failed() const { return error_.has_value(); }
  // Valid only after failed() has returned true, since it reads the optional unchecked.
  base::Error error() const { return *error_; }

  // Only the first error is kept, so the message names the place where decoding went wrong first.
  // A number is quoted with its value, so 1.5 for an agent's ID is reported with "1.5",
  // "AgentSummary.id" and "(integer)". The top-level value has an empty path and is called
  // "value".
  void fail(std::string_view path, element value, std::string_view want) {
    if (error_) {
      return;
    }
    std::string what(jsondom::kindName(value));
    if (value.is_number()) {
      what += " " + simdjson::minify(value);
    }
    error_ = base::errorf("cannot decode {} as {} ({})", what,
                          path.empty() ? std::string_view("value") : path, want);
  }

 private:
  std::optional<base::Error> error_;
};

// The value under `key` (the last one when the key repeats); nothing when missing or null.
std::optional<element> valueOf(simdjson::dom::object object, std::string_view key) {
  std::optional<element> found;
  for (auto item : object) {
    if (item.key == key) {
      found = item.value;
    }
  }
  if (found && found->is_null()) {
    return std::nullopt;
  }
  return found;
}

// Joins "AgentSummary" and "id" into "AgentSummary.id" for error messages.
std::string join(std::string_view path, std::string_view key) {
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// --- Scalars (the value is present and not null) --------------------------------------------

void read(Decoder& d, element v, const std::string& path, int64_t& out) {
  // The type is checked before converting, because simdjson's conversions throw on a mismatch.
  // Integers above INT64_MAX, such as 9223372036854775808, are refused rather than wrapped, and so
  // is a value written as 1.0, which is a double.
  if (v.type() == element_type::INT64) {
    out = int64_t(v);
  } else if (v.type() == element_type::UINT64 && uint64_t(v) <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(uint64_t(v));
  } else {
    d.fail(path, v, "integer");
  }
}

void read(Decoder& d, element v, const std::string& path, std::string& out) {
  if (v.is_string()) {
    // Copied because the view points into the parsed document, which is gone once decode()
    // returns.
    out = std::string(std::string_view(v));
  } else {
    d.fail(path, v, "text");
  }
}

// Only true and false are accepted; 0, 1 or "true" in quotes is an error.
void read(Decoder& d, element v, const std::string& path, bool& out) {
  if (v.is_bool()) {
    out = bool(v);
  } else {
    d.fail(path, v, "flag");
  }
}

// Lists and optionals call read() again for their content, so they can hold scalars, records or
// each other.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::vector<T>& out);
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::optional<T>& out);

// --- Records --------------------------------------------------------------------------------

template <typename T>
concept Record = requires {
  T::kName;
  T::fields();
};

// Reads a record's fields from `object`; a missing or null key leaves the member as it is.
template <Record T>
void read(Decoder& d, element v, const std::string& path, T& out) {
  if (!v.is_object()) {
    d.fail(path, v, T::kName);
    return;
  }
  const auto object = simdjson::dom::object(v);
  // A nested record's fields are named after the record type, as the server names them.
  const std::string_view record = T::kName;
  T::fields().forEach([&](const auto& entry) {
    if (d.failed()) {
      return;
    }
    if (auto value = valueOf(object, entry.key)) {
      read(d, *value, join(record, entry.key), out.*entry.member);
    }
  });
}

// Elements are read with the path of the list itself, so an error does not say which position
// failed.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::vector<T>& out) {
  if (!v.is_array()) {
    d.fail(path, v, "list");
    return;
  }
  // Replaces what the list held before instead of adding to it; an empty JSON list therefore gives
  // an empty vector.
  out.clear();
  for (auto item : simdjson::dom::array(v)) {
    // Made afresh for each element, so that fields missing from one record do not keep values from
    // the one before.
    T value{};
    if (!item.is_null()) {
      read(d, item, path, value);  // a null element gives a zero value
    }
    // Stops at the first bad element, which is not appended. The shorter list left behind does not
    // reach the caller, because decode() returns the error instead.
    if (d.failed()) {
      return;
    }
    out.push_back(std::move(value));
  }
}

// Reads into a temporary, so a failed read leaves the optional as it was. Null does not get this
// far from a record's field, since field() filters it out: "name": null leaves an optional absent,
// while "name": "" makes it present and empty.
template <typename T>
void read(Decoder& d, element v, const std::string& path, std::optional<T>& out) {
  T value{};
  read(d, v, path, value);
  if (!d.failed()) {
    out = std::move(value);
  }
}

// Reads the whole document into the `T` behind `out`.
template <typename T>
void readRoot(Decoder& d, element root, void* out) {
  read(d, root, std::string(), *static_cast<T*>(out));
}

// The readers in the order of `detail::DecodeIndex`: each record, then a list of each.
template <typename... T>
constexpr auto readers(TypeList<T...>) {
  return std::array{&readRoot<T>..., &readRoot<std::vector<T>>...};
}

}  // namespace

std::optional<base::Error> detail::decodeInto(std::string_view text, std::size_t type, void* out) {
  static constexpr auto kReaders = readers(Records{});
  jsondom::LenientParser parser;
  element root;
  if (auto error = parser.parse(text, root)) {
    return base::newError(jsondom::errorText(error));
  }
  if (root.is_null()) {
    return std::nullopt;  // null decodes to the zero value
  }
  Decoder d;
  kReaders.at(type)(d, root, out);
  if (d.failed()) {
    return d.error();
  }
  return std::nullopt;
}

}  // namespace telvor::models
