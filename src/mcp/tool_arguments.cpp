// Checking a tool call's arguments before it is scheduled: what a client's schema validation may
// have let through is refused here with a message that names the argument.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "mcp/tool_arguments.h"
#include "mcp/tool_schemas.h"
#include "oneshot/search.h"

namespace telvor::mcp {

namespace {

using Problem = std::optional<std::string>;

// Names the first unknown key in the object's own order: {"query": "a", "limit": 5} for the search
// tool is refused because of "limit".
Problem onlyKnownArguments(std::string_view tool, const Json& arguments,
                           std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return fmt::format("{}: unknown argument {}", tool, base::quote(key));
    }
  }
  return std::nullopt;
}

// The type test has to come first, since get_ref throws on a value that is not a string. Both ""
// and "  " count as blank.
Problem notBlankText(std::string_view tool, const Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end()) return fmt::format("{}: \"{}\" is required", tool, key);
  if (!it->is_string() || base::trimSpace(it->get_ref<const std::string&>()).empty()) {
    return fmt::format("{}: \"{}\" must be a text that is not blank", tool, key);
  }
  return std::nullopt;
}

// An absent key is fine, so this suits optional arguments; a key that is present with null is
// refused.
Problem wholeNumber(std::string_view tool, const Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || integerArgument(*it)) return std::nullopt;
  return fmt::format("{}: \"{}\" must be an integer", tool, key);
}

Problem checkSearch(const Json& a) {
  if (auto p = onlyKnownArguments(kSearchTool, a, {"query", "sources", "days", "agent_id"}))
    return p;
  if (auto p = notBlankText(kSearchTool, a, "query")) return p;
  // An empty list passes, as all_of holds for no elements.
  if (const auto sources = a.find("sources"); sources != a.end()) {
    const bool texts =
        sources->is_array() &&
        std::all_of(sources->begin(), sources->end(), [](const Json& s) { return s.is_string(); });
    if (!texts) return std::string("search: \"sources\" must be a list of texts");
  }
  if (auto p = wholeNumber(kSearchTool, a, "days")) return p;
  if (const auto days = a.find("days"); days != a.end()) {
    // The dereference relies on the wholeNumber() check above, which has already returned for a
    // value without an integer. "days" must then lie between 1 and kMaxSearchDays, both included.
    const int64_t value = *integerArgument(*days);
    if (value <= 0) return std::string("search: \"days\" must be a positive integer");
    if (value > oneshot::kMaxSearchDays) {
      return fmt::format("search: \"days\" cannot exceed {} (~100 years)", oneshot::kMaxSearchDays);
    }
  }
  return wholeNumber(kSearchTool, a, "agent_id");
}

Problem checkAsk(const Json& a) {
  if (auto p = onlyKnownArguments(kAskTool, a, {"question", "agent_id", "chat_session_id"}))
    return p;
  if (auto p = notBlankText(kAskTool, a, "question")) return p;
  if (auto p = wholeNumber(kAskTool, a, "agent_id")) return p;
  // A present key counts even when its value is null, which notBlankText() then refuses. The type
  // of "agent_id" was checked before, so a malformed one is reported ahead of the conflict between
  // the two.
  if (a.contains("chat_session_id")) {
    if (auto p = notBlankText(kAskTool, a, "chat_session_id")) return p;
    // A continued session keeps the agent it was opened with.
    if (a.contains("agent_id"))
      return std::string("ask: \"agent_id\" cannot be used with \"chat_session_id\"");
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> integerArgument(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above the signed maximum would wrap: 18446744073709551615 would turn into
    // -1. 9223372036854775807 still passes.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<int64_t>();
  }
  // 3.0 is an integer to JSON Schema, as to the clients that validate with it.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds lie just inside the 64-bit range (about 9.223e18), because converting a double
    // outside it is undefined. So 7.0 gives 7, while 7.5 and 1e19 give nothing.
    if (std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> checkToolArguments(std::string_view tool, const Json& arguments) {
  if (tool == kSearchTool) return checkSearch(arguments);
  if (tool == kAskTool) return checkAsk(arguments);
  // The empty list of known names means that any argument at all is refused.
  if (tool == kListAgentsTool) return onlyKnownArguments(kListAgentsTool, arguments, {});
  return "unknown tool " + base::quote(tool);
}

}  // namespace telvor::mcp
