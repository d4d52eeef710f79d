#pragma once
// The tools the MCP server offers: their names, descriptions and the JSON Schemas of their
// arguments and of their structured results, as tools/list reports them.

#include <string_view>

#include "mcp/jsonrpc.h"

namespace telvor::mcp {

inline constexpr std::string_view kSearchTool = "search";
inline constexpr std::string_view kAskTool = "ask";
inline constexpr std::string_view kListAgentsTool = "list_agents";

// The result of tools/list: {"tools": [...]}.
const Json& toolList();

// The server's `instructions`: when to use which tool.
std::string_view serverInstructions();

}  // namespace telvor::mcp
