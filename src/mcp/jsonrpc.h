#pragma once
// JSON-RPC 2.0 messages as the MCP server reads and writes them: one message (or batch) per line.
//
// `classify` tells a request, a notification and a response apart and names what makes anything
// else an invalid request; the builders make the server's own messages, and `encodeLine` turns
// one into a protocol line (compact, valid UTF-8, no line break inside, one at the end).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvor::mcp {

using Json = nlohmann::ordered_json;

// The error codes of JSON-RPC 2.0 that the server uses.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

struct Incoming {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  Json
      id;  // a request's id (text or integer); for an invalid message its id when usable, else null
  std::string method;
  Json params;          // an object or array, or null when absent
  std::string problem;  // why an invalid message is invalid
};

// What one decoded JSON value (not a batch) is.
Incoming classify(const Json& message);

Json resultMessage(const Json& id, Json result);
Json errorMessage(const Json& id, int code, std::string message);
Json notificationMessage(std::string method, Json params);

// The message as one protocol line, ending in "\n". Invalid UTF-8 becomes U+FFFD, and control
// characters in texts are escaped, so the line holds no other line break.
std::string encodeLine(const Json& message);

// A request id as a map key: its JSON text (the text "7" and the number 7 differ).
std::string idKey(const Json& id);

}  // namespace telvor::mcp
