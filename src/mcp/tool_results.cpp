/*
 * Builds tool results as JSON objects, with each text wrapped by textBlock() into an entry of the
 * "content" list.
 */
#include "mcp/tool_results.h"

#include "exitcodes/exitcodes.h"

namespace telvor::mcp {

Json textBlock(std::string text) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

Json structuredResult(std::string text, Json structured) {
  Json result = Json::object();
  // Json::array keeps "content" a list even with a single block.
  result["content"] = Json::array({textBlock(std::move(text))});
  result["structuredContent"] = std::move(structured);
  return result;
}

Json failedCall(const base::Error& err, std::vector<std::string> extraTexts) {
  // The error's message is always the first block, and the extra texts follow in the order given.
  Json content = Json::array({textBlock(err.message())});
  for (auto& text : extraTexts) content.push_back(textBlock(std::move(text)));
  Json result = Json::object();
  result["content"] = std::move(content);
  result["isError"] = true;
  result["_meta"] = Json{{"exitCode", exitcodes::exitStatusFor(err)}};
  return result;
}

}  // namespace telvor::mcp
