/*
 * Builds the JSON tool list that tools/list returns, and the text that tells a model when to pick
 * which tool. Small helpers make schema fragments; one function per tool nests them into input and
 * output schemas and passes these to entryOf, which forms the list entry. toolList joins the
 * entries once and hands out the same object afterwards. The output schemas describe what the
 * handlers in tools.cpp produce, so result keys have to change in both places together.
 */
#include "mcp/tool_schemas.h"
#include "oneshot/search.h"

namespace telvor::mcp {

namespace {

// JSON Schema accepts a list of names under "type". This one is for keys that stay present,
// holding null, when there is no value.
Json stringOrNull() {
  return Json::array({"string", "null"});
}

// A value of one JSON type, and what it means where the model needs telling.
Json ofType(Json type, std::string_view description = {}) {
  Json schema = Json::object();
  // The type is a Json so that it can be one name, such as "string", or a list of names, as
  // stringOrNull gives.
  schema["type"] = std::move(type);
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// An object schema that admits exactly the given properties.
Json objectSchema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // Unlisted keys are refused, so a new argument or result key must be added to the properties or
  // validation against the schema fails.
  schema["additionalProperties"] = false;
  return schema;
}

Json arrayOf(Json items) {
  return Json{{"type", "array"}, {"items", std::move(items)}};
}

// One entry of the tool list: what the model reads about a tool, its arguments, its result and
// how it behaves.
struct Tool {
  // The tool functions fill this struct with designated initializers, which must follow the order
  // of the members here.
  std::string_view name, title, description;
  Json input, output, annotations;
};

Json entryOf(Tool tool) {
  return Json{{"name", tool.name},
              {"title", tool.title},
              {"description", tool.description},
              {"inputSchema", std::move(tool.input)},
              {"outputSchema", std::move(tool.output)},
              {"annotations", std::move(tool.annotations)}};
}

// Requires at least one character that is not whitespace. The pattern is not anchored, so a match
// anywhere will do: " a" passes, while three spaces satisfy minLength but fail the pattern.
Json notBlank(std::string_view description) {
  return Json{
      {"type", "string"}, {"minLength", 1}, {"pattern", "\\S"}, {"description", description}};
}

Json searchTool() {
  // Only the query is required; TelvorTools::search looks up each of the other keys and skips an
  // absent one. The upper bound of days is the search code's own constant, so the schema follows
  // it.
  Json input = objectSchema(
      Json{{"query", notBlank("What to look for, in natural language or exact words")},
           {"sources", Json{{"type", "array"},
                            {"items", ofType("string")},
                            {"description",
                             "Only documents of these source types (e.g. \"slack\", "
                             "\"google_drive\")"}}},
           {"days", Json{{"type", "integer"},
                         {"minimum", 1},
                         {"maximum", oneshot::kMaxSearchDays},
                         {"description", "Only documents updated in the last N days"}}},
           {"agent_id", ofType("integer",
                               "Search with this agent's filters and document sets (see "
                               "list_agents)")}},
      Json::array({"query"}));
  // All five keys are required although url and updated_at may be null: a missing value shows as
  // null, not as an absent key.
  Json result = objectSchema(Json{{"title", ofType("string")},
                                  {"url", ofType(stringOrNull())},
                                  {"source_type", ofType("string")},
                                  {"content", ofType("string")},
                                  {"updated_at", ofType(stringOrNull())}},
                             Json::array({"title", "url", "source_type", "content", "updated_at"}));
  // "omitted" is not required because fitSearchOutput adds it only when the whole output does not
  // fit.
  Json output = objectSchema(
      Json{
          {"results", arrayOf(std::move(result))},
          {"omitted", Json{{"type", "integer"},
                           {"minimum", 1},
                           {"description", "Results left out at the end to keep the text short"}}}},
      Json::array({"results"}));
  return entryOf({.name = kSearchTool,
                  .title = "Search company knowledge",
                  .description =
                      "Search the Telvor knowledge base (company documents and connected sources) "
                      "and return the ranked documents the search judged relevant, each with its "
                      "title, URL, source type, full text and last update. Use it to find "
                      "documents and gather context to reason over yourself.",
                  .input = std::move(input),
                  .output = std::move(output),
                  .annotations = Json{{"readOnlyHint", true}, {"openWorldHint", true}}});
}

Json askTool() {
  // Both ids are optional. That they exclude each other is told in the description text; the
  // schema itself does not express it.
  Json input = objectSchema(
      Json{{"question", notBlank("The question, with any context it needs")},
           {"agent_id",
            ofType("integer",
                   "The agent to ask (see list_agents); not together with chat_session_id")},
           {"chat_session_id", ofType("string",
                                      "Continue this earlier conversation (the chat_session_id of "
                                      "an earlier ask result) instead of starting a new one")}},
      Json::array({"question"}));
  Json citation = objectSchema(Json{{"number", ofType("integer")},
                                    {"document_id", ofType("string")},
                                    {"title", ofType(stringOrNull())},
                                    {"url", ofType(stringOrNull())}},
                               Json::array({"number", "document_id", "title", "url"}));
  Json output = objectSchema(
      Json{{"answer", ofType("string")},
           {"chat_session_id",
            ofType(stringOrNull(), "The conversation the answer belongs to, for a follow-up")},
           {"message_id", ofType(Json::array({"integer", "null"}), "The id of the answer message")},
           {"citations", arrayOf(std::move(citation))},
           {"truncated", ofType("boolean", "The answer was cut to keep the text short")}},
      Json::array({"answer", "chat_session_id", "message_id", "citations", "truncated"}));
  // A question can start or extend a conversation, so the tool is not marked read-only. The
  // destructive and idempotent hints only have meaning for tools that are not read-only, and the
  // other two entries do without them.
  return entryOf({.name = kAskTool,
                  .title = "Ask a Telvor agent",
                  .description =
                      "Ask a Telvor agent a question over the company's knowledge and get its "
                      "written answer with citations. Pass chat_session_id from an earlier result "
                      "to ask a follow-up in the same conversation. Prefer search when you need "
                      "the source documents themselves.",
                  .input = std::move(input),
                  .output = std::move(output),
                  .annotations = Json{{"readOnlyHint", false},
                                      {"destructiveHint", false},
                                      {"idempotentHint", false},
                                      {"openWorldHint", true}}});
}

Json listAgentsTool() {
  Json agent = objectSchema(
      Json{
          {"id", ofType("integer")}, {"name", ofType("string")}, {"description", ofType("string")}},
      Json::array({"id", "name", "description"}));
  // The array is wrapped in an object because a tool's structured result has to be a JSON object
  // at the top.
  Json output = objectSchema(Json{{"agents", arrayOf(std::move(agent))}}, Json::array({"agents"}));
  // With no properties and no additional ones allowed, {} is the only valid arguments object.
  return entryOf({.name = kListAgentsTool,
                  .title = "List Telvor agents",
                  .description = "List the agents the Telvor server offers, with their ids, names "
                                 "and descriptions. Pass an id as agent_id to search or ask.",
                  .input = objectSchema(Json::object(), Json::array()),
                  .output = std::move(output),
                  .annotations = Json{{"readOnlyHint", true}, {"openWorldHint", true}}});
}

}  // namespace

const Json& toolList() {
  // Built on the first call, and only once even when several threads call at the same time.
  static const Json list =
      Json{{"tools", Json::array({searchTool(), askTool(), listAgentsTool()})}};
  return list;
}

std::string_view serverInstructions() {
  // Tool and argument names are spelled out in this text, so renaming a constant in the header
  // calls for a change here too.
  return "Telvor answers from the company's internal knowledge: documents, wikis, chat channels "
         "and other connected sources. Use search to find documents and read them yourself (its "
         "results hold the full text). Use ask for a written answer or summary by a Telvor "
         "agent; pass the chat_session_id of an earlier ask result to ask a follow-up in the "
         "same conversation. Use list_agents to find agent ids for agent_id. Do not use these "
         "tools for general programming knowledge or for code in the current repository.";
}

}  // namespace telvor::mcp
