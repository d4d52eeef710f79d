// Encoding of the records and events by their field lists.

#include "models/json.h"

#include <array>

#include "models/json_util.h"

namespace telvor::models {

namespace {

using OrderedJson = nlohmann::ordered_json;
using RawData = std::shared_ptr<const nlohmann::json>;

// --- What counts as empty (for the fields left out or written as null when empty) -----------

bool isEmpty(int64_t v) {
  return v == 0;
}
bool isEmpty(bool v) {
  return !v;
}
bool isEmpty(const std::string& v) {
  return v.empty();
}
bool isEmpty(const RawData& v) {
  return !v || !v->is_object() || v->empty();
}
template <typename T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
// A present optional is never empty, whatever its value: a present 0 or "" is written.
template <typename T>
bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// --- Values ---------------------------------------------------------------------------------

OrderedJson value(int64_t v) {
  return v;
}
OrderedJson value(bool v) {
  return v;
}
OrderedJson value(const std::string& v) {
  return v;
}
// nlohmann::json keeps object keys sorted at every level; the conversion keeps that order.
OrderedJson value(const RawData& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
template <typename T>
OrderedJson value(const std::vector<T>& list);
template <typename T>
OrderedJson value(const std::optional<T>& v);

template <typename T>
concept Listed = requires {
  T::fields();
};

template <Listed T>
OrderedJson value(const T& record) {
  OrderedJson out = OrderedJson::object();
  T::fields().forEach([&](const auto& entry) {
    const auto& member = record.*entry.member;
    if (entry.write == Write::Always || !isEmpty(member)) {
      out[std::string(entry.key)] = value(member);
    } else if (entry.write == Write::NullWhenEmpty) {
      out[std::string(entry.key)] = nullptr;
    }
  });
  return out;
}

template <typename T>
OrderedJson value(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) {
    out.push_back(value(item));
  }
  return out;
}

template <typename T>
OrderedJson value(const std::optional<T>& v) {
  return v ? value(*v) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson encodeAs(const void* v) {
  return value(*static_cast<const T*>(v));
}

// The encoders in the order of `WireTypes`.
template <typename... T>
constexpr auto encoders(TypeList<T...>) {
  return std::array{&encodeAs<T>...};
}

}  // namespace

OrderedJson detail::encode(std::size_t type, const void* v) {
  static constexpr auto kEncoders = encoders(WireTypes{});
  return kEncoders.at(type)(v);
}

OrderedJson toJson(const StreamEvent& v) {
  return std::visit([](const auto& e) { return value(e); }, v);
}

std::string encodeEventLine(const StreamEvent& event) {
  OrderedJson line = OrderedJson::object();
  line["type"] = std::string(EventType(event));
  line["event"] = toJson(event);
  return models::dumpJson(line);
}

// Takes the object by value and moves it into shared storage, so a caller that moves its argument
// in avoids a deep copy. An empty object is kept here, though the `UnknownEvent` encoder later
// leaves it out.
std::shared_ptr<const nlohmann::json> makeRawData(nlohmann::json object) {
  // Lists, scalars and null all end as a null pointer, which `UnknownEvent` treats as absent data.
  if (!object.is_object()) {
    return nullptr;
  }
  return std::make_shared<const nlohmann::json>(std::move(object));
}

}  // namespace telvor::models
