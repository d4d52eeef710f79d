/*
 * Sorts a parsed JSON-RPC message into request, notification, response or invalid, and builds the
 * messages that go out. classify checks in a fixed order and the first broken rule sets the
 * problem text. Nothing is kept between calls; the builders return Json values, which encodeLine
 * turns into newline-terminated text.
 */
#include "mcp/jsonrpc.h"

#include "models/json_util.h"

namespace telvor::mcp {

namespace {

bool usableID(const Json& id) {
  // 7 and "7" pass; 1.5, null, true and objects do not.
  return id.is_string() || id.is_number_integer();
}

Incoming invalid(Json id, std::string problem) {
  Incoming in;
  in.kind = Incoming::Kind::Invalid;
  // An unusable id is replaced by null, so an invalid message carries a string, an integer or null
  // and can be answered with it.
  in.id = usableID(id) ? std::move(id) : Json(nullptr);
  in.problem = std::move(problem);
  return in;
}

}  // namespace

Incoming classify(const Json& message) {
  if (!message.is_object()) return invalid(nullptr, "a message must be a JSON object");
  const auto idIt = message.find("id");
  // A missing id and an explicit null look alike in `id`. `idIt` keeps them apart: without an id
  // the message is a notification, while "id": null is refused below.
  const Json id = idIt == message.end() ? Json(nullptr) : *idIt;
  const auto version = message.find("jsonrpc");
  // The order matters: the iterator may be dereferenced only once it is known not to be the end. A
  // numeric 2.0 is refused as well.
  if (version == message.end() || !version->is_string() || *version != "2.0") {
    return invalid(id, "\"jsonrpc\" must be \"2.0\"");
  }
  const auto method = message.find("method");
  if (method == message.end()) {
    // A client's answer to a request of ours; the server sends none, so nothing waits for it.
    if (idIt != message.end() && (message.contains("result") || message.contains("error"))) {
      Incoming in;
      in.kind = Incoming::Kind::Response;
      in.id = id;
      return in;
    }
    return invalid(id, "\"method\" is missing");
  }
  if (!method->is_string()) return invalid(id, "\"method\" must be a string");
  const auto params = message.find("params");
  // Absent params are accepted and become null, but an explicit null or a plain value such as 5 is
  // refused.
  if (params != message.end() && !params->is_object() && !params->is_array()) {
    return invalid(id, "\"params\" must be an object or an array");
  }
  if (idIt != message.end() && !usableID(*idIt)) {
    return invalid(nullptr, "\"id\" must be a string or an integer");
  }
  Incoming in;
  in.kind = idIt == message.end() ? Incoming::Kind::Notification : Incoming::Kind::Request;
  in.id = id;
  in.method = method->get<std::string>();
  in.params = params == message.end() ? Json(nullptr) : *params;
  return in;
}

Json resultMessage(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json errorMessage(const Json& id, int code, std::string message) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  m["error"] = std::move(error);
  return m;
}

// Carries no id, which in JSON-RPC tells the receiver not to answer.
Json notificationMessage(std::string method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::move(method);
  m["params"] = std::move(params);
  return m;
}

std::string encodeLine(const Json& message) {
  std::string line = models::dumpJson(message);
  line += '\n';
  return line;
}

// The JSON text keeps the types apart: the string "1" retains its quotes and the number 1 has
// none, so the two ids get different keys.
std::string idKey(const Json& id) {
  return models::dumpJson(id);
}

}  // namespace telvor::mcp
