#pragma once
// The checks of a tool call's name and arguments, made before the call is scheduled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"

namespace telvor::mcp {

// What is wrong with a call of `tool` with these arguments (an object), or nothing.
std::optional<std::string> checkToolArguments(std::string_view tool, const Json& arguments);

// A JSON number that is a whole number in 64 bits.
std::optional<int64_t> integerArgument(const Json& value);

}  // namespace telvor::mcp
