#pragma once
// A loopback stand-in of the knowledge server, for tests, the demo and benchmarks.
//
// Tests script it route by route (status, headers, body, streamed chunks with delays, a dropped
// or stalled connection) and read back every request it received. Without a scripted route it
// serves the bundled demo content when that is enabled, and 404 otherwise.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace telvor::fake {

struct Chunk {
  std::string data;
  int delayMs = 0;  // waited before the chunk is sent
};

struct Route {
  std::string method = "GET";
  std::string path;  // exact, or a prefix when it ends in '*'
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;           // sent whole when there are no chunks
  std::vector<Chunk> chunks;  // sent one by one with chunked encoding
  // How a chunked answer ends; Endless sends its last chunk (or its body) again and again until
  // the client goes away.
  enum class End { Normal, Drop, Stall, Endless };
  End end = End::Normal;
  int delayBeforeHeadersMs = 0;  // -1: never answer
  int times = -1;                // how many requests it answers; -1 for all
};

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                 // empty for a multipart form: see `parts`
  std::vector<FormPart> parts;                      // the parts of a multipart form

  std::string header(const std::string& lowerName) const;
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// A self-signed certificate for 127.0.0.1 and localhost, valid for a day: it is its own CA, so
// a client trusts it only when told to (SSL_CERT_FILE, CURL_CA_BUNDLE).
struct TlsCertificate {
  std::string certPath;  // PEM
  std::string keyPath;   // PEM, unencrypted
};
// Creates a fresh key and certificate as "cert.pem" and "key.pem" in `dir`; nothing on failure.
std::optional<TlsCertificate> writeSelfSignedCertificate(const std::string& dir);

class FakeServer {
 public:
  explicit FakeServer(bool demo = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds 127.0.0.1 on `port` (0 picks one) and serves in the background; the port, or -1.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url() const;  // "https://..." once useTls succeeded

  // Serves HTTPS with this certificate instead of plain HTTP. Call before start(); false when
  // the certificate or key cannot be loaded.
  bool useTls(const TlsCertificate& certificate);

  // Scripted routes are tried in the order they were added.
  void addRoute(Route route);
  void setRoutes(std::vector<Route> routes);
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

  // Serves until stop() is called from another thread or a signal ends the process.
  void wait();

 private:
  void install();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

// Route and request records as JSON, for the control endpoints of the stand-alone server.
Route routeFromJson(const nlohmann::json& j);
nlohmann::json toJson(const RecordedRequest& r);

}  // namespace telvor::fake
