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

#include "api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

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

class Client {
 public:
  Client(std::string baseURL, std::string apiKey, Timeouts timeouts = {});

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

  base::Result<std::string> GetBackendVersion(const base::Context& ctx) const;

 private:
  std::string baseURL_;
  std::string apiKey_;
  Timeouts timeouts_;
  std::shared_ptr<Transport> transport_;
};

std::shared_ptr<Client> NewClient(const config::TelvorCliConfig& config);

// An error for a status outside 200-299, or nothing for success.
std::optional<base::Error> checkResponse(const HttpResponseHead& head, std::string_view body);

bool isHTMLResponse(std::string_view contentType, std::string_view body);

// A transport failure as an error value: time-outs become TelvorAPIError 408.
base::Error wrapTimeoutError(const TransferOutcome& outcome);

// Decodes the first JSON value of an answer; what follows it is not read.
base::Result<nlohmann::ordered_json> decodeFirstJSON(std::string_view body);

}  // namespace telvor::api
