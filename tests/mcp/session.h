/*
 * Carries a test's messages to mcp::Server::serve and its output back, one message to a line. send
 * adds the newline; readLine collects bytes until a newline is there, and read parses the line.
 * serve ends when the input is closed or its context is cancelled, and its thread then closes the
 * output so that a reader sees the end. The buffer and the client's descriptors are unguarded, so
 * one thread should do the sending and reading.
 */
#pragma once
// An MCP server serving in a thread of the test over two pipes, as a client would see it.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "mcp/server.h"

namespace telvor::testing {

class McpSession {
 public:
  // `tools` must outlive the session, because the thread started here serves calls with it.
  explicit McpSession(mcp::ToolHandler& tools, mcp::ServerOptions options = {})
      : server_(withVersion(std::move(options)), tools) {
    int in[2], out[2];
    // Close-on-exec keeps child processes from inheriting a write end, which would hide the end of
    // input or output from the reader.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    toServer_ = in[1];
    fromServer_ = out[0];
    serverIn_ = in[0];
    serverOut_ = out[1];
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop_ = cancel;
    // Copies the context into the thread, as the local one ends with the constructor.
    thread_ = std::thread([this, ctx = ctx] {
      server_.serve(serverIn_, serverOut_, ctx);
      ::close(serverOut_);
      // Set last, so a join after seeing it is brief.
      ended_ = true;
    });
  }
  // serve must be told to end before the join, which would otherwise wait forever. The remaining
  // descriptors are closed after it, when the thread no longer uses them. The thread is not
  // joinable if waitEnded has already joined it.
  ~McpSession() {
    closeInput();
    stop_();
    if (thread_.joinable()) thread_.join();
    ::close(fromServer_);
    ::close(serverIn_);
  }

  void send(const std::string& line) { writeRaw(line + "\n"); }
  // Without this overload a string literal would be ambiguous, as it converts equally well to
  // std::string and to json.
  void send(const char* line) { send(std::string(line)); }
  void send(const nlohmann::json& message) { send(message.dump()); }
  void writeRaw(const std::string& data) {
    std::size_t done = 0;
    // A pipe may take only part of a large message, so the rest is written in further rounds.
    while (done < data.size()) {
      ssize_t n = ::write(toServer_, data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    // Makes a second call do nothing; the destructor calls this again.
    toServer_ = -1;
  }
  // As a signal would: the context given to serve is cancelled.
  void cancelServe() { stop_(); }

  // The next line the server wrote, or nothing at the end of its output or after `timeout`.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines that arrived together are handed out from the buffer first, without polling.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fromServer_, POLLIN, 0};
      // A timeout or an interrupted poll returns to the deadline check.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      // An unfinished line left in the buffer is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }
  // Waits for serve to return; false when it did not within `timeout`.
  bool waitEnded(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended_) {
        // Joins the thread, so this can succeed only once in a session.
        thread_.join();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // Fills only what the caller left empty, which gives the initialize test fixed values to
  // compare.
  static mcp::ServerOptions withVersion(mcp::ServerOptions o) {
    if (o.version.empty()) o.version = "9.9.9";
    if (o.instructions.empty()) o.instructions = "test instructions";
    return o;
  }

  mcp::Server server_;
  int toServer_ = -1, fromServer_ = -1, serverIn_ = -1, serverOut_ = -1;
  base::CancelFunc stop_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::string buffer_;
};

inline nlohmann::json request(int id, const std::string& method, nlohmann::json params = nullptr) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null leaves "params" out altogether.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

inline nlohmann::json toolCall(int id, const std::string& name, nlohmann::json arguments,
                               std::optional<std::string> progressToken = std::nullopt) {
  nlohmann::json params = {{"name", name}, {"arguments", std::move(arguments)}};
  if (progressToken) params["_meta"] = {{"progressToken", *progressToken}};
  return request(id, "tools/call", std::move(params));
}

}  // namespace telvor::testing
