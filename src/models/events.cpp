/*
 * Reads the type name and placement of whichever event the union holds by visiting it, and
 * compares unknown events by the content of their raw data.
 */
#include "models/events.h"

#include <nlohmann/json.hpp>

namespace telvor::models {

bool UnknownEvent::operator==(const UnknownEvent& other) const {
  if (Placement != other.Placement) {
    return false;
  }
  // Equal pointers, two nulls included, settle it without walking the JSON.
  if (RawData == other.RawData) {
    return true;
  }
  if (!RawData || !other.RawData) {
    return false;
  }
  return *RawData == *other.RawData;
}

std::string_view EventType(const StreamEvent& event) {
  return std::visit([](const auto& e) { return e.EventType(); }, event);
}

std::optional<Placement> placementOf(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<Placement> {
        if constexpr (requires { e.Placement; }) {
          return e.Placement;
        } else {
          return std::nullopt;
        }
      },
      event);
}

}  // namespace telvor::models
