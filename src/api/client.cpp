#include "api/client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "base/text.h"
#include "models/json_util.h"

namespace telvor::api {

namespace {

constexpr std::string_view kHTMLDetail =
    "server returned HTML instead of JSON — check that your server URL is correct";

// A web address must parse before anything is sent; a malformed server address surfaces here.
// An address in any other scheme, or in none ("telvor.example.com"), is left for the transport,
// which refuses to send it: the server is then unreachable, not the request malformed.
std::optional<base::Error> validateURL(const std::string& url) {
  if (url.starts_with(':'))
    return base::errorf("parse {}: missing protocol scheme", base::quote(url));
  const std::string scheme = urlScheme(url);
  if (scheme.empty()) {
    // Without a scheme, a colon in the first segment would be read as one.
    const std::string_view first = std::string_view(url).substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos)
      return base::errorf("parse {}: first path segment in URL cannot contain colon",
                          base::quote(url));
    return std::nullopt;
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  CURLU* handle = curl_url();
  if (!handle) return base::newError("cannot parse URL");
  CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(handle);
  if (rc == CURLUE_OK) return std::nullopt;
  return base::errorf("parse {}: {}", base::quote(url), curl_url_strerror(rc));
}

// A header value may not hold control characters other than tab: a line break in the token
// would let whoever chose it add header lines of their own to every request.
std::optional<base::Error> validateToken(std::string_view key) {
  for (const char c : key) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20;
    // the cast keeps such bytes acceptable.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return base::newError(
          "invalid header field value for \"Authorization\": the access token contains a control "
          "character");
    }
  }
  return std::nullopt;
}

}  // namespace

// A null transport makes the client create its own; passing one lets several clients share it.
Client::Client(std::string baseURL, std::string apiKey, Timeouts timeouts,
               std::shared_ptr<Transport> transport)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      timeouts_(timeouts),
      transport_(transport ? std::move(transport) : Transport::create()) {}

std::shared_ptr<Client> NewClient(const config::TelvorCliConfig& config,
                                  std::shared_ptr<Transport> transport) {
  return std::make_shared<Client>(config::APIURL(config.ServerURL), config.APIKey, Timeouts{},
                                  std::move(transport));
}

std::chrono::milliseconds Client::timeoutFor(HttpClass kind) const {
  switch (kind) {
    case HttpClass::Search:
      return timeouts_.search;
    case HttpClass::Streaming:
      return timeouts_.streaming;
    case HttpClass::General:
      break;
  }
  return timeouts_.general;
}

base::Result<HttpRequest> Client::newRequest(std::string method, std::string_view path,
                                             std::optional<std::string> body,
                                             HttpClass kind) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = baseURL_ + std::string(path);
  if (auto invalid = validateURL(request.url)) return base::fail(*invalid);
  request.body = std::move(body);
  request.timeout = timeoutFor(kind);
  if (!apiKey_.empty()) {
    if (auto invalid = validateToken(apiKey_)) return base::fail(*invalid);
    request.headers.push_back("Authorization: Bearer " + apiKey_);
    request.headers.push_back("X-Telvor-Authorization: Bearer " + apiKey_);
  }
  return request;
}

base::Result<Transport::Collected> Client::send(const base::Context& ctx,
                                                HttpRequest request) const {
  auto collected = transport_->perform(ctx, std::move(request));
  if (collected.tooLarge) return base::fail(base::Error::make<ResponseTooLargeError>());
  const auto& outcome = collected.outcome;
  // A refusal whose body breaks off or stalls is still that refusal: its status decides, and what
  // was read of the body is its detail. A successful answer must arrive whole to be decoded.
  const bool refused =
      outcome.headersReceived && (outcome.head.status < 200 || outcome.head.status > 299);
  if (outcome.kind != TransferOutcome::Kind::Completed &&
      !(refused && outcome.kind != TransferOutcome::Kind::Cancelled)) {
    return base::fail(wrapTimeoutError(outcome));
  }
  return collected;
}

base::Result<HttpResult> Client::doJSONWith(const base::Context& ctx, HttpClass kind,
                                            std::string method, std::string_view path,
                                            const std::string* jsonBody) const {
  std::optional<std::string> body;
  if (jsonBody) body = *jsonBody;
  auto request = newRequest(std::move(method), path, std::move(body), kind);
  if (!request) return base::fail(request.error());
  if (jsonBody) request->headers.push_back("Content-Type: application/json");
  auto collected = send(ctx, std::move(*request));
  if (!collected) return base::fail(collected.error());
  if (auto failure = checkResponse(collected->outcome.head, collected->body))
    return base::fail(*failure);
  return HttpResult{collected->outcome.head, std::move(collected->body)};
}

base::Result<std::string> Client::GetBackendVersion(const base::Context& ctx) const {
  auto answer = doJSON(ctx, "GET", "/version", nullptr);
  if (!answer) return base::fail(answer.error());
  auto value = decodeFirstJSON(answer->body);
  if (!value) return base::fail(value.error());
  if (value->is_null()) return std::string();
  if (!value->is_object()) {
    return base::fail(
        base::errorf("cannot decode {} into a version object", models::jsonKindName(*value)));
  }
  auto it = value->find("backend_version");
  if (it == value->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::fail(base::errorf("cannot decode {} into field backend_version of type string",
                                   models::jsonKindName(*it)));
  }
  return it->get<std::string>();
}

// Anything outside 200 to 299 is an error, redirects included. The body becomes the error's
// detail, except that an HTML page is replaced by the fixed hint.
std::optional<base::Error> checkResponse(const HttpResponseHead& head, std::string_view body) {
  if (head.status >= 200 && head.status <= 299) return std::nullopt;
  if (isHTMLResponse(head.contentType, body)) {
    return newAPIError(head.status, std::string(kHTMLDetail));
  }
  return newAPIError(head.status, std::string(body));
}

bool isHTMLResponse(std::string_view contentType, std::string_view body) {
  if (contentType.find("text/html") != std::string_view::npos) return true;
  // Sixteen bytes are enough for the longer prefix, which has nine, and spare lowercasing a whole
  // large body.
  auto text = base::toLowerAscii(base::trimSpace(body).substr(0, 16));
  return text.starts_with("<!doctype") || text.starts_with("<html");
}

// The 408 is made up locally, so a timeout carries a status like a server's refusal; other
// failures, cancellation among them, have only their message.
base::Error wrapTimeoutError(const TransferOutcome& outcome) {
  if (outcome.kind == TransferOutcome::Kind::TimedOut) {
    return newAPIError(408, "request timed out: " + outcome.error);
  }
  return base::newError(outcome.error);
}

base::Result<nlohmann::ordered_json> decodeFirstJSON(std::string_view body) {
  if (base::trimSpace(body).empty())
    return base::fail(base::newError("unexpected end of JSON input"));
  auto whole = models::parseJson(body);
  if (whole) return whole;
  // Only the first value counts; whatever follows it is left unread.
  const std::string_view first = models::firstJsonValue(body);
  if (base::trimSpace(body.substr(first.size())).empty()) return whole;
  return models::parseJson(first);
}

}  // namespace telvor::api
