#pragma once
// The knowledge server's HTTP client: base address, authentication, time-out classes, error
// forms, and the JSON exchange every server operation is built on.
//
// A Client is immutable after construction and shared by every task of a process; all its
// transfers go through one transport and so one connection pool.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "api/stream.h"
#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "models/records.h"

namespace telvor::api {

// The three time-out classes: each bounds the whole exchange, body included.
enum class HttpClass { General, Search, Streaming };

struct Timeouts {
  std::chrono::milliseconds general{30000};
  std::chrono::milliseconds search{60000};
  std::chrono::milliseconds streaming{300000};
};

// A response whose status was checked: what the server sent, for the caller to decode.
struct HttpResult {
  HttpResponseHead head;
  std::string body;
};

// The server operations, through which the chat interface holds its client. Every operation
// takes a context first; cancelling it aborts the exchange in flight.
class ClientAPI {
 public:
  virtual ~ClientAPI() = default;
  virtual base::Result<std::string> GetBackendVersion(const base::Context& ctx) const = 0;
  virtual base::Result<models::ChatSessionDetailResponse> GetChatSession(
      const base::Context& ctx, const std::string& id) const = 0;
  virtual base::Result<std::vector<models::AgentSummary>> ListAgents(
      const base::Context& ctx) const = 0;
  virtual base::Result<std::vector<models::ChatSessionDetails>> ListChatSessions(
      const base::Context& ctx) const = 0;
  virtual base::Result<std::string> RenameChatSession(
      const base::Context& ctx, const std::string& id,
      const std::optional<std::string>& name) const = 0;
  virtual base::Result<models::SearchResponse> Search(
      const base::Context& ctx, const models::SearchRequest& request) const = 0;
  virtual std::shared_ptr<EventQueue> SendMessageStream(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID,
      std::vector<models::FileDescriptorPayload> files) const = 0;
  // The same answer pushed to `consumer` where it is parsed (see StreamConsumer), for a consumer
  // that does its work there; the returned control resumes a paused answer.
  virtual std::shared_ptr<StreamControl> SendMessageStreamTo(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files,
      std::shared_ptr<StreamConsumer> consumer) const = 0;
  virtual void StopChatSession(const base::Context& ctx, const std::string& id) const = 0;
  virtual std::optional<base::Error> TestConnection(const base::Context& ctx) const = 0;
  virtual base::Result<models::FileDescriptorPayload> UploadFile(const base::Context& ctx,
                                                                 const std::string& path) const = 0;
};

class Client : public ClientAPI {
 public:
  // Without a transport of its own to share, the client starts one.
  Client(std::string baseURL, std::string apiKey, Timeouts timeouts = {},
         std::shared_ptr<Transport> transport = nullptr);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::milliseconds timeoutFor(HttpClass kind) const;

  // One request to `baseURL + path`, with the authentication headers when there is a key.
  base::Result<HttpRequest> newRequest(std::string method, std::string_view path,
                                       std::optional<std::string> body, HttpClass kind) const;

  // One JSON exchange: sends `body` (compact JSON) if given, checks the status, and returns the
  // raw answer for decoding. Transport failures pass through wrapTimeoutError.
  base::Result<HttpResult> doJSONWith(const base::Context& ctx, HttpClass kind, std::string method,
                                      std::string_view path, const std::string* jsonBody) const;
  base::Result<HttpResult> doJSON(const base::Context& ctx, std::string method,
                                  std::string_view path, const std::string* jsonBody) const {
    return doJSONWith(ctx, HttpClass::General, std::move(method), path, jsonBody);
  }

  // Runs a request, turning transport failures into errors (time-outs as 408).
  base::Result<Transport::Collected> send(const base::Context& ctx, HttpRequest request) const;

  base::Result<std::string> GetBackendVersion(const base::Context& ctx) const override;
  base::Result<models::ChatSessionDetailResponse> GetChatSession(
      const base::Context& ctx, const std::string& id) const override;
  base::Result<std::vector<models::AgentSummary>> ListAgents(
      const base::Context& ctx) const override;
  base::Result<std::vector<models::ChatSessionDetails>> ListChatSessions(
      const base::Context& ctx) const override;
  base::Result<std::string> RenameChatSession(
      const base::Context& ctx, const std::string& id,
      const std::optional<std::string>& name) const override;
  base::Result<models::SearchResponse> Search(const base::Context& ctx,
                                              const models::SearchRequest& request) const override;
  std::shared_ptr<EventQueue> SendMessageStream(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID,
      std::vector<models::FileDescriptorPayload> files) const override;
  std::shared_ptr<StreamControl> SendMessageStreamTo(
      const base::Context& ctx, const std::string& message,
      const std::optional<std::string>& chatSessionID, int64_t agentID,
      std::optional<int64_t> parentMessageID, std::vector<models::FileDescriptorPayload> files,
      std::shared_ptr<StreamConsumer> consumer) const override;
  void StopChatSession(const base::Context& ctx, const std::string& id) const override;
  std::optional<base::Error> TestConnection(const base::Context& ctx) const override;
  base::Result<models::FileDescriptorPayload> UploadFile(const base::Context& ctx,
                                                         const std::string& path) const override;

 private:
  std::string baseURL_;
  std::string apiKey_;
  Timeouts timeouts_;
  std::shared_ptr<Transport> transport_;
};

// Clients of one process may share a transport: one connection pool, one worker thread and one
// loaded CA store for all of them.
std::shared_ptr<Client> NewClient(const config::TelvorCliConfig& config,
                                  std::shared_ptr<Transport> transport = nullptr);

// An error for a status outside 200-299, or nothing for success.
std::optional<base::Error> checkResponse(const HttpResponseHead& head, std::string_view body);

bool isHTMLResponse(std::string_view contentType, std::string_view body);

// A transport failure as an error value: time-outs become TelvorAPIError 408.
base::Error wrapTimeoutError(const TransferOutcome& outcome);

// Decodes the first JSON value of an answer; what follows it is not read.
base::Result<nlohmann::ordered_json> decodeFirstJSON(std::string_view body);

// A chat session id as one URL path segment: a typed id cannot reach another endpoint.
std::string escapePathSegment(std::string_view segment);

}  // namespace telvor::api
