/*
 * Answers HTTP requests on loopback from scripted routes and keeps a record of what came in. The
 * handlers set up by install() pass a request to Impl::handle(), which tries the control
 * endpoints, records the request, picks the first matching route with uses left and hands it to
 * respond(); with no route, the demo content or a 404 answers. Worker threads and the owner's
 * calls share the routes, their counts, the records and the stop flag under one mutex, which is
 * not held while an answer is sent. useTls() swaps the server object, so it comes before start(),
 * and stop() wakes sleeping answers before it joins the thread.
 */
#include "fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "demo.h"

namespace telvor::fake {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool matches(const Route& route, const std::string& method, const std::string& path) {
  if (route.method != method) return false;
  if (!route.path.empty() && route.path.back() == '*') {
    return path.compare(0, route.path.size() - 1, route.path, 0, route.path.size() - 1) == 0;
  }
  return route.path == path;
}

}  // namespace

// The name must already be lower-case, as handle() stores them. A missing header and an empty one
// both give "", and hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Large bodies are written this much at a time.
constexpr std::size_t kSliceBytes = std::size_t{4} << 20;
// Chunked bodies are framed in pieces of at most this much.
constexpr std::size_t kChunkSliceBytes = std::size_t{256} << 10;

// Holds the state that needs httplib types, which keeps that library out of the header.
struct FakeServer::Impl {
  explicit Impl(bool demoEnabled) : demo(demoEnabled) {}

  std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>();
  bool tls = false;
  std::thread thread;
  bool demo;
  // Guards stopping, routes, served and recorded. It is not recursive, so code that holds it must
  // not call pause() or stoppingNow().
  mutable std::mutex mutex;
  std::condition_variable stopped;
  // Set by stop() and not cleared again; from then on pause() returns false at once.
  bool stopping = false;
  // Shared, so serving a route does not copy its body (benchmark answers run to hundreds of MB).
  std::vector<std::shared_ptr<const Route>> routes;
  // served[i] counts the answers given by routes[i], so the two vectors must grow, shrink and
  // clear together.
  std::vector<int> served;

  // The caller holds the mutex. Counts restart at zero, and answers already under way keep their
  // old route alive through their own shared pointer.
  void replaceRoutes(std::vector<Route> list) {
    routes.clear();
    for (auto& route : list) routes.push_back(std::make_shared<const Route>(std::move(route)));
    served.assign(routes.size(), 0);
  }
  std::vector<RecordedRequest> recorded;

  // Sleeps, but wakes when the server stops. False when it stopped.
  bool pause(int ms) {
    std::unique_lock lock(mutex);
    // A negative time waits for the stop alone. Waiting releases the mutex, so other requests go
    // on meanwhile.
    if (ms < 0) {
      stopped.wait(lock, [&] { return stopping; });
      return false;
    }
    // wait_for returns the predicate's value, true when stopping, hence the negation.
    return !stopped.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  bool stoppingNow() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Returns true for any path under /__control/, even an unknown one answered with 404, so such
  // requests are neither recorded nor matched against routes.
  bool control(const httplib::Request& req, httplib::Response& res) {
    if (!req.path.starts_with("/__control/")) return false;
    std::lock_guard lock(mutex);
    if (req.method == "POST" && req.path == "/__control/routes") {
      try {
        // The whole list is parsed before anything is replaced, so one bad entry gives a 400 and
        // leaves the current routes in place.
        std::vector<Route> parsed;
        for (const auto& r : nlohmann::json::parse(req.body)) parsed.push_back(routeFromJson(r));
        replaceRoutes(std::move(parsed));
        res.set_content("{}", "application/json");
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(e.what(), "text/plain");
      }
    } else if (req.method == "GET" && req.path == "/__control/requests") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : recorded) list.push_back(toJson(r));
      res.set_content(list.dump(), "application/json");
    } else if (req.method == "POST" && req.path == "/__control/reset") {
      routes.clear();
      served.clear();
      recorded.clear();
      res.set_content("{}", "application/json");
    } else {
      res.status = 404;
    }
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (control(req, res)) return;
    // The path as sent, before the library decodes percent escapes.
    std::string rawPath = req.target.substr(0, req.target.find('?'));
    // The record keeps the raw path without its query, while routes match the decoded one:
    // "/a%20b?x=1" is recorded as "/a%20b" and matched as "/a b".
    RecordedRequest record{req.method, rawPath.empty() ? req.path : rawPath, {}, req.body, {}};
    for (const auto& [field, part] : req.files) {
      record.parts.push_back(FormPart{part.name, part.filename, part.content_type, part.content});
    }
    for (const auto& [name, value] : req.headers) {
      // The library adds these for its own bookkeeping; they never came over the wire.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      record.headers.emplace(lower(name), value);
    }
    std::shared_ptr<const Route> chosen;
    {
      // Recording, choosing and counting share one lock, so two simultaneous requests cannot both
      // take the last use of a route. The record is made before the answer, so a test can see a
      // request whose answer is still delayed.
      std::lock_guard lock(mutex);
      recorded.push_back(record);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        if (!matches(*routes[i], req.method, req.path)) continue;
        // A used-up route is skipped and a later one can take over: a 503 route with times 1
        // before an unlimited 200 route on the same path answers 503 once, then 200.
        if (routes[i]->times >= 0 && served[i] >= routes[i]->times) continue;
        ++served[i];
        chosen = routes[i];
        break;
      }
    }
    if (!chosen) {
      if (demo && serveDemo(req, res)) return;
      res.status = 404;
      res.set_content(R"({"detail":"Not Found"})", "application/json");
      return;
    }
    respond(std::move(chosen), res);
  }

  // Called without the mutex, since pause() locks it itself.
  void respond(std::shared_ptr<const Route> shared, httplib::Response& res) {
    const Route& route = *shared;
    // A delay of -1 ends here when the server stops, as does a longer delay that the stop cuts
    // short.
    if (route.delayBeforeHeadersMs != 0 && !pause(route.delayBeforeHeadersMs)) {
      res.status = 503;
      return;
    }
    res.status = route.status;
    std::string contentType;
    for (const auto& [name, value] : route.headers) {
      // Held back from the other headers because the content providers below take the type as an
      // argument.
      if (lower(name) == "content-type") {
        contentType = value;
      } else {
        res.set_header(name, value);
      }
    }
    // A route with no chunks but another ending takes the chunked path, since a fixed length
    // leaves no room for such an ending.
    if (route.chunks.empty() && route.end == Route::End::Normal) {
      if (route.body.size() < kSliceBytes) {
        res.body = route.body;
        if (!contentType.empty()) res.set_header("Content-Type", contentType);
        return;
      }
      // A large body goes out in slices straight from the shared route, with its length.
      res.set_content_provider(route.body.size(), contentType.empty() ? "text/plain" : contentType,
                               [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // The library calls again with the next offset until the length
                                 // is covered: a 10 MiB body goes out as 4, 4 and 2 MiB. The
                                 // captured pointer keeps the body alive after respond() has
                                 // returned.
                                 return sink.write(shared->body.data() + offset,
                                                   std::min(length, kSliceBytes));
                               });
      return;
    }
    // A route without chunks sends its body as one; a large chunk goes out in slices, each
    // framed by the library (which copies what it frames), back to back.
    const std::size_t count = route.chunks.empty() ? 1 : route.chunks.size();
    const auto end = route.end;
    // The library calls this repeatedly, and next and offset carry the position between calls. A
    // 600 KiB chunk takes three calls, of 256, 256 and 88 KiB, before next moves on.
    res.set_chunked_content_provider(
        contentType.empty() ? "application/octet-stream" : contentType,
        [this, shared, count, end, next = std::size_t{0}, offset = std::size_t{0}](
            size_t, httplib::DataSink& sink) mutable {
          if (next < count) {
            const Route& r = *shared;
            const std::string& data = r.chunks.empty() ? r.body : r.chunks[next].data;
            const int delayMs = r.chunks.empty() ? 0 : r.chunks[next].delayMs;
            // Checked only at offset 0, so a chunk cut into slices is delayed once.
            if (offset == 0 && delayMs > 0 && !pause(delayMs)) return false;
            const std::size_t slice = std::min(data.size() - offset, kChunkSliceBytes);
            // An empty chunk writes nothing and just moves on, which makes it a bare delay; in
            // chunked encoding a zero-length chunk would mean the end of the body.
            if (slice > 0 && !sink.write(data.data() + offset, slice)) return false;
            offset += slice;
            if (offset >= data.size()) {
              ++next;
              offset = 0;
            }
            return true;
          }
          switch (end) {
            case Route::End::Normal:
              sink.done();
              return true;
            case Route::End::Drop:
              // Returning false without sink.done() leaves out the final chunk, so the client sees
              // a broken answer rather than a complete one.
              return false;
            case Route::End::Stall:
              // Keeps the connection open and silent until stop(), occupying a worker thread
              // meanwhile.
              pause(-1);
              return false;
            case Route::End::Endless: {
              const Route& r = *shared;
              const std::string& data = r.chunks.empty() ? r.body : r.chunks.back().data;
              // Empty data could never make progress, and the stop flag is read on each round
              // because this ending has no pause() to notice it.
              if (data.empty() || stoppingNow()) return false;
              return sink.write(data.data(), std::min(data.size(), kChunkSliceBytes));
            }
          }
          return false;
        });
  }
};

FakeServer::FakeServer(bool demo) : impl_(std::make_unique<Impl>(demo)) {
  install();
}

// Handlers belong to the server object, so this runs again for each new one. They capture this,
// which holds because FakeServer cannot be copied.
void FakeServer::install() {
  auto& server = *impl_->server;
  // The packaged library's default pool is small and keeps a thread per kept-alive connection.
  // FAKE_SERVER_THREADS sizes it for benchmarks with many clients at once.
  server.new_task_queue = [] {
    const char* threads = std::getenv("FAKE_SERVER_THREADS");
    // atoi gives 0 for text that is not a number, so an unset, zero, negative or unreadable value
    // falls back to 64.
    const int n = threads != nullptr ? std::atoi(threads) : 0;
    return new httplib::ThreadPool(static_cast<std::size_t>(n > 0 ? n : 64));
  };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  // Bodies are read raw, so that a multipart upload is recorded byte for byte.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    // With a content reader the request arrives without its body, so the body is gathered into a
    // copy that handle() can treat like any other request.
    httplib::Request copy = req;
    copy.body.clear();
    if (req.is_multipart_form_data()) {
      reader(
          [&copy](const httplib::MultipartFormData& header) {
            copy.files.emplace(header.name, header);
            return true;
          },
          [&copy](const char* data, size_t length) {
            copy.files.rbegin()->second.content.append(data, length);
            return true;
          });
    } else {
      reader([&copy](const char* data, size_t length) {
        copy.body.append(data, length);
        return true;
      });
    }
    impl_->handle(copy, res);
  };
  server.Get(".*", handler);
  server.Post(".*", withBody);
  server.Put(".*", withBody);
  server.Delete(".*", withBody);
  server.Patch(".*", withBody);
  server.Options(".*", handler);
}

// Stops first because the handlers use impl_, and destroying a std::thread that is still joinable
// ends the process.
FakeServer::~FakeServer() {
  stop();
}

bool FakeServer::useTls(const TlsCertificate& certificate) {
  auto server = std::make_unique<httplib::SSLServer>(certificate.certPath.c_str(),
                                                     certificate.keyPath.c_str());
  // Checked before the swap, so a failure leaves the plain HTTP server usable.
  if (!server->is_valid()) return false;
  impl_->server = std::move(server);
  impl_->tls = true;
  install();
  return true;
}

int FakeServer::start(int port) {
  auto& server = *impl_->server;
  if (port == 0) {
    port_ = server.bind_to_any_port("127.0.0.1");
  } else {
    port_ = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ < 0) return -1;
  // Turns false when listening ends, so the wait below also finishes if the loop fails at once. It
  // is shared because the thread outlives this function's frame.
  auto listening = std::make_shared<std::atomic<bool>>(true);
  impl_->thread = std::thread([this, listening] {
    impl_->server->listen_after_bind();
    listening->store(false);
  });
  // The library's stop() does nothing until its accept loop has begun: a stop that came sooner
  // (a client killing the server it has just started) would leave that loop running for good.
  while (!impl_->server->is_running() && listening->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void FakeServer::stop() {
  {
    // Setting the flag under the lock keeps a pause() that has just checked it from missing the
    // notification. The wake-up comes before the join, which would otherwise wait for sleeping
    // answers. A repeated call, such as the destructor's, finds nothing left to join.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Meaningful only after a successful start(), as port_ is -1 until then.
std::string FakeServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeServer::addRoute(Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(std::make_shared<const Route>(std::move(route)));
  impl_->served.push_back(0);
}

void FakeServer::setRoutes(std::vector<Route> routes) {
  std::lock_guard lock(impl_->mutex);
  impl_->replaceRoutes(std::move(routes));
}

// Returns a copy made under the lock, so the caller can read it while new requests are recorded.
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Leaves the routes' counts alone: a used-up route stays used up.
void FakeServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Absent keys take defaults, but a value of the wrong type throws, which control() turns into a
// 400.
Route routeFromJson(const nlohmann::json& j) {
  Route r;
  r.method = j.value("method", "GET");
  r.path = j.value("path", "");
  r.status = j.value("status", 200);
  if (j.contains("headers")) {
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  r.body = j.value("body", "");
  if (j.contains("chunks")) {
    for (const auto& c : j["chunks"])
      r.chunks.push_back(Chunk{c.value("data", ""), c.value("delay_ms", 0)});
  }
  const std::string end = j.value("end", "normal");
  // An unknown word counts as "normal" and is not refused.
  r.end = end == "drop"      ? Route::End::Drop
          : end == "stall"   ? Route::End::Stall
          : end == "endless" ? Route::End::Endless
                             : Route::End::Normal;
  r.delayBeforeHeadersMs = j.value("delay_before_headers_ms", 0);
  r.times = j.value("times", -1);
  return r;
}

nlohmann::json toJson(const RecordedRequest& r) {
  // Starts as an object so that a request without headers gives {} and not null. Of a repeated
  // header, the last value stays.
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  return {{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}};
}

}  // namespace telvor::fake
