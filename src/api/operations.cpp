// The server operations of the client: search, agents, chat sessions, upload, stop and the
// connection test.

#include <fmt/format.h>
#include <sys/random.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "base/file.h"
#include "base/text.h"
#include "models/json.h"
#include "models/json_util.h"

namespace telvor::api {

namespace {

// Decodes an answer into a record. Only the first JSON value counts, as for every exchange.
template <typename T>
base::Result<T> decodeAnswer(std::string_view body) {
  // The whole body is tried first; only when that fails is the end of the first value looked for.
  // A body such as `{"a":1} x` is then decoded again as `{"a":1}`.
  auto decoded = models::decode<T>(body);
  if (decoded) return decoded;
  const std::string_view first = models::firstJsonValue(body);
  if (base::trimSpace(body.substr(first.size())).empty()) return decoded;  // nothing trailed it
  return models::decode<T>(first);
}

// The last element of a path, as a file name.
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An empty path gives "."; "/a/b//" gives "b", as the trailing slashes are gone by now.
  if (path.empty()) return ".";
  auto slash = path.find_last_of('/');
  // The size test keeps "/" whole: cutting after its slash would leave an empty name.
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string randomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
  // filled. The 30 bytes become 60 hex digits, within the 70 characters a multipart boundary may
  // have.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Puts a backslash before each quote and backslash, so that a quote in the name does not end the
// quoted filename parameter: `a"b` becomes `a\"b`.
std::string escapeQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Percent-encodes byte by byte, so a UTF-8 "é" becomes "%C3%A9". The dot is deliberately outside
// the kept set: ".." becomes "%2E%2E" and "a/b" becomes "a%2Fb", so an id stays one path segment.
// The bytes are read as unsigned char, since a negative char would not format as two hex digits.
std::string escapePathSegment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Result<models::SearchResponse> Client::Search(const base::Context& ctx,
                                                    const models::SearchRequest& request) const {
  const std::string body = models::encodeCompact(request);
  auto answer = doJSONWith(ctx, HttpClass::Search, "POST", "/search", &body);
  if (!answer) return base::fail(answer.error());
  return decodeAnswer<models::SearchResponse>(answer->body);
}

base::Result<std::vector<models::AgentSummary>> Client::ListAgents(const base::Context& ctx) const {
  auto answer = doJSON(ctx, "GET", "/persona", nullptr);
  if (!answer) return base::fail(answer.error());
  auto agents = decodeAnswer<std::vector<models::AgentSummary>>(answer->body);
  if (!agents) return agents;
  // Hidden agents are dropped here, so the list can be empty although the server sent some.
  std::erase_if(*agents, [](const models::AgentSummary& a) { return !a.IsVisible; });
  return agents;
}

base::Result<std::vector<models::ChatSessionDetails>> Client::ListChatSessions(
    const base::Context& ctx) const {
  auto answer = doJSON(ctx, "GET", "/chat/get-user-chat-sessions", nullptr);
  if (!answer) return base::fail(answer.error());
  auto sessions = decodeAnswer<models::ChatSessionsResponse>(answer->body);
  if (!sessions) return base::fail(sessions.error());
  return std::move(sessions->Sessions);
}

base::Result<models::ChatSessionDetailResponse> Client::GetChatSession(
    const base::Context& ctx, const std::string& id) const {
  auto answer = doJSON(ctx, "GET", "/chat/get-chat-session/" + escapePathSegment(id), nullptr);
  if (!answer) return base::fail(answer.error());
  return decodeAnswer<models::ChatSessionDetailResponse>(answer->body);
}

base::Result<std::string> Client::RenameChatSession(const base::Context& ctx, const std::string& id,
                                                    const std::optional<std::string>& name) const {
  const std::string body = models::encodeCompact(models::RenameChatSessionRequest{id, name});
  auto answer = doJSON(ctx, "PUT", "/chat/rename-chat-session", &body);
  if (!answer) return base::fail(answer.error());
  auto renamed = decodeAnswer<models::RenameChatSessionResponse>(answer->body);
  if (!renamed) return base::fail(renamed.error());
  // The name returned is the one in the server's answer, not the argument, which may be absent.
  return std::move(renamed->NewName);
}

std::shared_ptr<EventQueue> Client::SendMessageStream(
    const base::Context& ctx, const std::string& message,
    const std::optional<std::string>& chatSessionID, int64_t agentID,
    std::optional<int64_t> parentMessageID,
    std::vector<models::FileDescriptorPayload> files) const {
  // There is no error result: a payload that cannot be encoded or a request that cannot be built
  // arrives as an error event in the queue, which is then closed.
  return startMessageStream(
      *this, ctx,
      buildSendMessagePayload(message, chatSessionID, agentID, parentMessageID, std::move(files)));
}

std::shared_ptr<StreamControl> Client::SendMessageStreamTo(
    const base::Context& ctx, const std::string& message,
    const std::optional<std::string>& chatSessionID, int64_t agentID,
    std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files,
    std::shared_ptr<StreamConsumer> consumer) const {
  // If the request cannot be prepared, the consumer gets its error event and its end before this
  // call returns, so it must be ready for both without holding the control yet.
  return pushMessageStream(
      *this, ctx,
      buildSendMessagePayload(message, chatSessionID, agentID, parentMessageID, std::move(files)),
      std::move(consumer));
}

// Best effort: a request that cannot be built or sent is dropped silently, and the caller learns
// nothing of it.
void Client::StopChatSession(const base::Context& ctx, const std::string& id) const {
  auto request = newRequest("POST", "/chat/stop-chat-session/" + escapePathSegment(id),
                            std::nullopt, HttpClass::General);
  if (!request) return;
  // Nobody reads the answer: the transfer ends at its headers.
  transport_->performLimited(ctx, std::move(*request), 0);
}

base::Result<models::FileDescriptorPayload> Client::UploadFile(const base::Context& ctx,
                                                               const std::string& path) const {
  auto content = base::readFile(path);
  if (!content) return base::fail(content.error());
  const std::string name = baseName(path);
  const std::string boundary = randomBoundary();
  std::string body;
  // Boundary lines and part headers take 233 bytes besides the file name, so with an escaped name
  // of up to 279 bytes the body is built without regrowing.
  body.reserve(content->size() + 512);
  body += "--" + boundary + "\r\n";
  body +=
      "Content-Disposition: form-data; name=\"files\"; filename=\"" + escapeQuotes(name) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += *content;
  // The line break before the closing boundary belongs to the boundary, not to the file, so the
  // content arrives unchanged. The two dashes after it mark the end of the parts.
  body += "\r\n--" + boundary + "--\r\n";
  // Clearing alone would keep the capacity; shrinking asks for the memory back, so that a large
  // file is not held twice during the upload.
  content->clear();
  content->shrink_to_fit();

  auto request =
      newRequest("POST", "/user/projects/file/upload", std::move(body), HttpClass::Streaming);
  if (!request) return base::fail(request.error());
  // This must be the same boundary as in the body, or the server cannot find the part.
  request->headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  auto collected = send(ctx, std::move(*request));
  if (!collected) return base::fail(collected.error());
  // A completed transfer can still carry a refusal, so the status is checked before the body is
  // decoded as a snapshot.
  if (auto failure = checkResponse(collected->outcome.head, collected->body))
    return base::fail(*failure);
  auto snapshot = decodeAnswer<models::CategorizedFilesSnapshot>(collected->body);
  if (!snapshot) return base::fail(snapshot.error());
  // Guards the access to the first element below. An empty list is reported as status 400 although
  // the answer itself passed the status check.
  if (snapshot->UserFiles.empty())
    return base::fail(newAPIError(400, "File upload returned no files"));
  const auto& first = snapshot->UserFiles.front();
  // One file was sent, so the first entry describes it. The id and type come from the server, the
  // name from the local path.
  return models::FileDescriptorPayload{first.FileID, first.ChatFileType, name};
}

// Returns nothing on success. The first request shows whether the server can be reached at all,
// the second whether it accepts the token. On the first, only missing headers or a 403 end the
// test; a 404 or 500 still proves that something answers.
std::optional<base::Error> Client::TestConnection(const base::Context& ctx) const {
  auto probe = newRequest("GET", "/", std::nullopt, HttpClass::General);
  if (!probe) {
    return base::wrapError(
        probe.error(), fmt::format("cannot connect to {}: {}", baseURL_, probe.error().message()));
  }
  // Only the status and headers of the answer count: its body is not read.
  auto first = transport_->performLimited(ctx, std::move(*probe), 0);
  // Received headers are the test here, not how the transfer ended, because the zero limit cuts
  // the body off on purpose.
  if (!first.outcome.headersReceived) {
    return base::errorf("cannot connect to {} — is the server running?", baseURL_);
  }
  if (first.outcome.head.status == 403) {
    // Lower-cased because the patterns are: "AmazonS3" would not match otherwise.
    const std::string server = base::toLowerAscii(first.outcome.head.server);
    if (server.find("awselb") != std::string::npos ||
        server.find("amazons3") != std::string::npos) {
      return newAuthError(
          "blocked by AWS load balancer (HTTP 403 on all requests).\n"
          "  Your IP address may not be in the ALB's security group or WAF allowlist");
    }
    return newAuthError(
        "HTTP 403 on base URL — the server is blocking all traffic.\n"
        "  This is likely a firewall, WAF, or IP allowlist restriction");
  }

  auto me = newRequest("GET", "/me", std::nullopt, HttpClass::General);
  if (!me) return base::wrap(me.error(), "server reachable but API error");
  // A 200 is decided by its headers; a body that breaks off or stalls after them does not undo
  // it. Of any other answer at most 300 bytes are read, and a failure while reading them leaves
  // the excerpt as far as it came.
  auto second = transport_->performLimited(
      ctx, std::move(*me), 300, [](const HttpResponseHead& head) { return head.status == 200; });
  // The server answered the first request, so this message says it is reachable and keeps the
  // transfer's own error text.
  if (!second.outcome.headersReceived) {
    return base::wrap(base::newError(second.outcome.error), "server reachable but API error");
  }
  const long status = second.outcome.head.status;
  if (status == 200) return std::nullopt;

  const std::string& excerpt = second.body;
  const auto trimmed = base::trimSpace(excerpt);
  // A body that starts with "<" is taken for a proxy's HTML or XML page rather than the backend's
  // answer. Trimming serves this test alone; the messages below quote the excerpt as received.
  const bool markup = !trimmed.empty() && trimmed.front() == '<';
  const std::string server = base::toLowerAscii(second.outcome.head.server);
  if (status == 401 || status == 403) {
    // Tested before the token messages, so that a proxy's refusal is not blamed on the token.
    if (markup || server.find("awselb") != std::string::npos) {
      return newAuthError(
          fmt::format("HTTP {} from a reverse proxy (not the Telvor backend).\n"
                      "  Check your deployment's ingress / proxy configuration",
                      status));
    }
    if (status == 401)
      return newAuthError(fmt::format("invalid personal access token.\n  {}", excerpt));
    return newAuthError(fmt::format(
        "access denied — check that the personal access token is valid.\n  {}", excerpt));
  }
  // Every status other than 200, 401 and 403 ends here, even a 204. A 500 with the body "oops"
  // gives the detail "HTTP 500", then "Response: oops" on a line of its own.
  std::string detail = fmt::format("HTTP {}", status);
  if (!excerpt.empty()) detail += fmt::format("\n  Response: {}", excerpt);
  return newAPIError(status, std::move(detail));
}

}  // namespace telvor::api
