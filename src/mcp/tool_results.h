#pragma once
// The shapes of a tool call's result: a success with its structured content and its text, or a
// failure that carries the matching command's error message and exit code.

#include <string>
#include <vector>

#include "base/error.h"
#include "mcp/jsonrpc.h"

namespace telvor::mcp {

Json textBlock(std::string text);

// {"content": [text], "structuredContent": structured}
Json structuredResult(std::string text, Json structured);

// {"content": [message, extra texts...], "isError": true, "_meta": {"exitCode": N}}: the message
// is the error's, as the command prints it after "Error: ", and N the command's exit status.
// There is no structured content: it would be checked against the tool's output schema.
Json failedCall(const base::Error& err, std::vector<std::string> extraTexts = {});

}  // namespace telvor::mcp
