#pragma once
// JSON mapping of the server records and stream events.
//
// Encoding: `toJson` gives a `nlohmann::ordered_json` whose keys follow the declared field order,
// with each field's null / left-out-when-empty rule applied; `ErrorEvent::StatusCode` is never
// written; `UnknownEvent::RawData` is written with its keys sorted (at every level). Dump it with
// `models::dumpJson` (compact, or indented by 2). `encodeEventLine` gives the one-line
// {"type": ..., "event": ...} record of `ask --json`.
//
// Decoding: `decode<T>(text)` reads one JSON document into a record by these rules: a
// missing key or null gives an absent optional or the zero value, unknown keys are ignored, the
// last of duplicate keys wins, invalid UTF-8 becomes U+FFFD. A value of the wrong kind for its
// field (text for an integer, 1.5 for an integer, ...) or unreadable JSON is a decoding error.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "models/events.h"
#include "models/records.h"

namespace telvor::models {

// Every type `toJson` writes, and every type `decode` reads (with a list of each).
using WireTypes = ConcatLists<Records, Events>::type;

template <typename T>
concept WireType = inList<T>(WireTypes{});

namespace detail {

// Whether `decode<T>` reads T, and where T stands: the record's place in `Records`, or that
// after all the records for a list of one.
template <typename T>
struct DecodeIndex {
  static constexpr bool kListed = inList<T>(Records{});
  static constexpr std::size_t kValue = indexIn<T>(Records{});
};
template <typename T>
struct DecodeIndex<std::vector<T>> {
  static constexpr bool kListed = inList<T>(Records{});
  static constexpr std::size_t kValue = Records::kSize + indexIn<T>(Records{});
};

template <typename T>
concept Decodable = DecodeIndex<T>::kListed;

// One entry each for all the types of the lists, which tell them apart by their position: the
// code of every type is made once, in models/, from the lists alone (a type added to a list needs
// no other line).
nlohmann::ordered_json encode(std::size_t type, const void* value);
std::optional<base::Error> decodeInto(std::string_view text, std::size_t type, void* out);

}  // namespace detail

// --- Encoding -------------------------------------------------------------------------------

// A record or event as a JSON object, its keys in the order of its field list.
template <WireType T>
nlohmann::ordered_json toJson(const T& value) {
  constexpr std::size_t kType = indexIn<T>(WireTypes{});
  return detail::encode(kType, &value);
}

nlohmann::ordered_json toJson(const StreamEvent& v);

// A JSON list of records, in order (an empty vector gives []).
template <typename T>
nlohmann::ordered_json toJson(const std::vector<T>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : list) {
    out.push_back(toJson(item));
  }
  return out;
}

// Compact JSON text of a record or event (no final newline).
template <typename T>
std::string encodeCompact(const T& value) {
  return toJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON text indented by two spaces per level (no final newline).
template <typename T>
std::string encodeIndented(const T& value) {
  return toJson(value).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The `ask --json` line of an event: {"type":<EventType>,"event":<the event>}, compact, without
// the final newline.
std::string encodeEventLine(const StreamEvent& event);

// `RawData` of an `UnknownEvent` from a JSON object (keys end up sorted). A value that is not an
// object gives an absent raw data.
std::shared_ptr<const nlohmann::json> makeRawData(nlohmann::json object);

// --- Decoding -------------------------------------------------------------------------------

// Decodes one JSON document (white space around it allowed) into T: every record of records.h,
// and `std::vector<R>` of each record R (a JSON list; null gives an empty vector).
template <detail::Decodable T>
base::Result<T> decode(std::string_view text) {
  T out{};
  constexpr std::size_t kType = detail::DecodeIndex<T>::kValue;
  if (auto error = detail::decodeInto(text, kType, &out)) {
    return base::fail(std::move(*error));
  }
  return out;
}

}  // namespace telvor::models
