// The ask command as scripts and agents call it: output, exit codes, truncation, signals.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "support/cli_fixture.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using telvor::testing::deltaLine;
using telvor::testing::packet;
using telvor::testing::sessionLine;
using telvor::testing::stopLine;
using Clock = std::chrono::steady_clock;

// Memory figures and the 1 GiB runs mean something only in the optimised build without
// sanitizers, which keep memory of their own and run far slower.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// A server whose answer goes on for as long as the client takes it, up to `budget` bytes of text:
// it names session "sess-long", then sends pieces of kPiece bytes, piece i all of the letter
// 'a' + i % 26, so that any lost, repeated or reordered stretch shows. After the budget it ends
// the answer, or stalls until it is stopped. It counts what it sent and records stop requests.
class LongAnswer {
 public:
  static constexpr int64_t kPiece = 64 * 1024;
  enum class End { Stop, Stall };

  static char letterAt(int64_t offset) { return static_cast<char>('a' + (offset / kPiece) % 26); }

  LongAnswer(int64_t budget, End end) : budget_(budget), end_(end) {
    for (int i = 0; i < 26; ++i) {
      lines_.push_back(
          deltaLine(std::string(static_cast<std::size_t>(kPiece), letterAt(i * kPiece))));
    }
    server_.Post("/api/chat/send-chat-message",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.set_chunked_content_provider(
                       "application/x-ndjson",
                       [this, piece = int64_t{-1}](size_t, httplib::DataSink& sink) mutable {
                         return sendNext(piece, sink);
                       });
                 });
    server_.Post("/api/chat/stop-chat-session/(.*)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex_);
                   stopped_.push_back(req.matches[1]);
                   res.set_content("{}", "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the accept loop runs.
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LongAnswer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  LongAnswer(const LongAnswer&) = delete;
  LongAnswer& operator=(const LongAnswer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int64_t sent() const { return sent_; }
  std::vector<std::string> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  // Sends what follows piece `piece` (-1: the session line); false to drop the connection.
  bool sendNext(int64_t& piece, httplib::DataSink& sink) {
    if (stopping_) return false;
    if (piece < 0) {
      ++piece;
      const std::string line = sessionLine("sess-long");
      return sink.write(line.data(), line.size());
    }
    if (sent_ < budget_) {
      const std::string& line = lines_[static_cast<std::size_t>(piece++ % 26)];
      if (!sink.write(line.data(), line.size())) return false;
      sent_ += kPiece;
      return true;
    }
    if (end_ == End::Stop) {
      const std::string line = stopLine();
      if (!sink.write(line.data(), line.size())) return false;
      sink.done();
      return true;
    }
    std::this_thread::sleep_for(10ms);
    return true;
  }

  const int64_t budget_;
  const End end_;
  std::vector<std::string> lines_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int64_t> sent_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> stopped_;
};

// Reads the child's stdout to its end. `text` counts the bytes that follow the long answer's
// pattern from its start; `rest` holds what follows them (its first MiB).
struct Drained {
  int64_t text = 0;
  std::string rest;
  bool ended = false;  // end of output seen before the time-out
};

Drained drainStdout(telvor::testing::Child& child, std::chrono::seconds timeout) {
  Drained d;
  const auto deadline = Clock::now() + timeout;
  std::vector<char> chunk(1 << 16);
  bool inText = true;
  while (Clock::now() < deadline) {
    pollfd p{child.stdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(child.stdoutFd(), chunk.data(), chunk.size());
    if (n <= 0) {
      d.ended = true;
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (inText && chunk[i] == LongAnswer::letterAt(d.text)) {
        ++d.text;
        continue;
      }
      inText = false;
      if (d.rest.size() < (1u << 20)) d.rest.push_back(chunk[i]);
    }
  }
  return d;
}

[[maybe_unused]] int64_t freeBytes(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Ask : public telvor::testing::CliTest {
 protected:
  std::vector<std::string> tempFiles() { return filesIn(tmp_.path()); }
  static std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().string());
    return names;
  }

  // Serves an answer that names its session and sends `text`, then stalls, and a stop request
  // that `stop` answers; starts `ask q` and interrupts it once the text has had time to arrive.
  std::unique_ptr<telvor::testing::Child> askAndInterrupt(const std::string& session,
                                                          const std::string& text,
                                                          const telvor::testing::Route& stop) {
    telvor::testing::Route stream;
    stream.method = "POST";
    stream.path = "/api/chat/send-chat-message";
    stream.chunks = {{sessionLine(session) + deltaLine(text), 0}};
    // Without a stop line or an end of stream the command cannot finish by itself, so its exit
    // must come from the signal.
    stream.end = telvor::testing::Route::End::Stall;
    server.setRoutes({stream, stop});
    auto o = options({"ask", "q"});
    auto child = std::make_unique<telvor::testing::Child>(TELVOR_CLI_BINARY, o.args, o.env);
    // Piped input is added to the question, so stdin has to reach its end before the question is
    // complete.
    child->closeStdin();
    // Waits at most 200 × 20 ms = 4 s for the chat request. The pause after it matters because the
    // request is recorded before the client has read the session line, and the stop request needs
    // the id from that line.
    for (int i = 0; i < 200 && server.requests().empty(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    child->signal(SIGINT);
    return child;
  }
};

TEST_F(Ask, StreamsTheAnswerIntoAPipeAndSendsTheQuestion) {
  answerWith(sessionLine("s-1") + packet(R"({"type":"reasoning_start"})") + deltaLine("Hello ") +
             deltaLine("world") + stopLine());
  auto o = options({"ask", "What is up?"});
  o.env["TELVOR_PERSONA_ID"] = "5";
  auto r = telvor::testing::runCli(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  EXPECT_EQ(r.err, "");  // no progress lines outside a terminal
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(
      server.requests()[0].body,
      R"({"message":"What is up?","chat_session_info":{"persona_id":5},"parent_message_id":-1,)"
      R"("file_descriptors":[],"origin":"api","include_citations":true,"stream":true})");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(Ask, QuestionSources) {
  answerWith(stopLine());
  // Piped text is trimmed and follows the question after a blank line: "Why?" with "log line\n"
  // gives "Why?\n\nlog line". An explicit empty argument is still sent as an empty message, while
  // blank piped input alone is refused with 2. After "--" a leading dash is part of the question.
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    std::string message;  // what the server receives; empty when the command must refuse
    int exitCode;
  } cases[] = {
      {{"ask"}, "  piped question \n", "piped question", 0},
      {{"ask", "Why?"}, "log line\n", "Why?\n\nlog line", 0},
      {{"ask", "--prompt", "Root cause?"}, "trace", "Root cause?\n\ntrace", 0},
      {{"ask", "--agent-id", "0", ""}, "", "", 0},
      {{"ask"}, " \n\t ", "", 2},
      {{"ask", "q", "--prompt", "p"}, "", "", 2},
      {{"ask", "one", "two"}, "", "", 1},
      {{"ask", "--", "-v flag?"}, "", "-v flag?", 0},
      {{"ask", "--agent-id", "1", "--agent-id", "2", "last"}, "", "last", 0},
      {{"ask", "--json", "--quiet", "q"}, "", "", 2},
  };
  for (const auto& c : cases) {
    // Requests pile up across runs, so without this the count of one below would fail from the
    // second accepted case on.
    server.clearRequests();
    auto o = options(c.args);
    o.stdinData = c.stdinData;
    auto r = telvor::testing::runCli(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
    if (c.exitCode != 0) {
      // A refusal has to come before any network traffic, not after a failed request.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
      continue;
    }
    ASSERT_EQ(server.requests().size(), 1u);
    auto body = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(body["message"], c.message);
  }
}

TEST_F(Ask, ErrorsEndWithTheExitCodeOfTheirStatus) {
  struct Case {
    int status;
    std::string body;
    int exitCode;
  } cases[] = {
      {401, "bad token", 4}, {403, "", 4},    {404, "gone", 9}, {429, "slow down", 6}, {504, "", 7},
      {500, "boom", 8},      {422, "bad", 2}, {400, "bad", 2},  {409, "conflict", 1},
  };
  for (const auto& c : cases) {
    answerWith(c.body, c.status);
    auto r = cli({"ask", "q"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.status;
    EXPECT_EQ(r.err, "Error: HTTP " + std::to_string(c.status) + ": " + c.body + "\n");
  }
}

TEST_F(Ask, StreamFailuresWithoutStatusExitOne) {
  answerWith(deltaLine("partial"));
  auto r = cli({"ask", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "Error: stream ended unexpectedly\n");

  answerWith(deltaLine("half") +
             R"({"error":"model overloaded","is_retryable":true})"
             "\n" +
             stopLine());
  r = cli({"ask", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "half\n");
  EXPECT_EQ(r.err, "Error: model overloaded\n");

  auto o = options({"ask", "q"});
  o.env["TELVOR_SERVER_URL"] = "http://127.0.0.1:1";
  r = telvor::testing::runCli(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: connection error: ")) << r.err;

  r = cli({"ask", "q"}, false);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err,
            "Error: Telvor CLI is not configured\n  Set TELVOR_PAT (and optionally "
            "TELVOR_SERVER_URL), or run: "
            "telvor-cli chat to complete first-time setup\n");
}

TEST_F(Ask, JsonModePrintsEveryEventAndReadsToTheEnd) {
  answerWith(sessionLine("s-9") + deltaLine("a") +
             R"({"error":"late failure","is_retryable":false})"
             "\n" +
             stopLine());
  auto r = cli({"ask", "--json", "q"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.out,
      R"({"type":"session_created","event":{"chat_session_id":"s-9"}})"
      "\n"
      R"({"type":"message_delta","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"content":"a"}})"
      "\n"
      R"({"type":"error","event":{"error":"late failure","is_retryable":false}})"
      "\n"
      R"({"type":"stop","event":{"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},"stop_reason":"finished"}})"
      "\n");
  EXPECT_EQ(r.err, "Error: late failure\n");
}

TEST_F(Ask, TruncatesInAPipeAndKeepsTheWholeAnswer) {
  answerWith(deltaLine("0123456789") + deltaLine("abcdef") + stopLine());
  auto r = cli({"ask", "--max-output", "12", "q"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto files = tempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::filesystem::path(files[0]).filename().string().starts_with("telvor-ask-"));
  EXPECT_EQ(telvor::testing::readFileOrEmpty(files[0]), "0123456789abcdef");
  EXPECT_EQ(r.out, "0123456789ab\n\n--- response truncated (16 bytes total) ---\nFull response: " +
                       files[0] + "\nExplore:\n  cat " + files[0] +
                       " | grep \"<pattern>\"\n  cat " + files[0] + " | tail -50\n");

  r = cli({"ask", "--quiet", "--max-output", "4", "q"});
  EXPECT_EQ(r.out, "0123456789abcdef\n");
  EXPECT_EQ(tempFiles().size(), 1u);
}

TEST_F(Ask, AReaderGoneBeforeAnyOutputLeavesNoFile) {
  answerWith(deltaLine(std::string(20000, 'a')) + stopLine());  // under the 50000-byte limit
  server.addRoute(telvor::testing::jsonRoute("POST", "/api/search", 200, R"({"results":[]})"));
  for (const char* command : {"ask", "search"}) {
    auto o = options({command, "q"});
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    child.closeStdout();
    EXPECT_EQ(child.wait(10s), 0) << command;
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default; the
    // command has to end by a normal exit instead.
    EXPECT_EQ(child.exitSignal(), 0) << command;
    EXPECT_TRUE(tempFiles().empty()) << command;  // the untruncated answer keeps no file
  }
}

// A reader that leaves while the answer still streams (`| head`) ends it as an interrupt would:
// the server is told to stop, the command ends at once with success, and a temp file whose name
// could reach nobody is not left behind.
TEST_F(Ask, AReaderThatGoesAwayMidAnswerStopsIt) {
  telvor::testing::Route stream;
  stream.method = "POST";
  stream.path = "/api/chat/send-chat-message";
  stream.chunks = {{sessionLine("sess-gone"), 0}};
  // 100 pieces at 200 ms each make the 20 s answer that the time check below relies on.
  for (int i = 0; i < 100; ++i) stream.chunks.push_back({deltaLine("0123456789"), 200});
  stream.chunks.push_back({stopLine(), 0});
  // The first ten-byte delta already passes the limit of 5, so this round covers an answer that is
  // being truncated when the reader is gone.
  for (const char* limit : {"0", "5"}) {
    server.clearRequests();
    server.setRoutes(
        {stream, telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}")});
    auto o = options({"ask", "--max-output", limit, "q"});
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    child.closeStdout();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait(15s), 0) << limit;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << limit;  // the answer takes 20 s
    const auto reqs = server.requests();
    // One chat request and one stop request. The stop path must end in the id that the stream's
    // first chunk announced.
    ASSERT_EQ(reqs.size(), 2u) << limit;
    EXPECT_EQ(reqs[1].path, "/api/chat/stop-chat-session/sess-gone") << limit;
    EXPECT_TRUE(tempFiles().empty()) << limit;
  }
}

TEST_F(Ask, InterruptStopsTheServerSessionAndSucceeds) {
  auto child = askAndInterrupt(
      "sess-int", "thinking about it",
      telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}"));
  // An interrupt counts as success, so the exit code is 0 and not the 130 that shells report for
  // SIGINT.
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->readAll(), "thinking about it\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/api/chat/stop-chat-session/sess-int");
}

// The stop request may wait out the client's 30 s limit on a slow server; a second interrupt
// ends the wait.
TEST_F(Ask, ASecondInterruptEndsTheWaitForTheStop) {
  auto stop = telvor::testing::jsonRoute("POST", "/api/chat/stop-chat-session/*", 200, "{}");
  // Holds back the reply to the stop request, so the first interrupt leaves the command waiting
  // for it.
  stop.delayBeforeHeadersMs = -1;
  auto child = askAndInterrupt("sess-slow", "partial", stop);
  // The second signal must not be sent before the stop request is out, or it would not test the
  // wait.
  for (int i = 0; i < 200 && server.requests().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.requests().size(), 2u);  // the stop request is waiting
  const auto begin = std::chrono::steady_clock::now();
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(10s), 0);
  // The time runs from the second signal, and 5 s is far below the client's 30 s limit, so a pass
  // means that the signal ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(child->readAll(), "partial\n");
}

// An answer that never ends, asked for with --quiet: memory stays bounded because what exceeds
// 8 MiB waits in an owner-only temp file; an interrupt prints everything received, in order, once,
// and the file is gone afterwards.
TEST_F(Ask, AnEndlessQuietAnswerWaitsOnDiskAndLeavesNoFile) {
  const int64_t volume = kReleaseBuild ? 256 * kMiB : 32 * kMiB;
  LongAnswer answer(8 * kGiB, LongAnswer::End::Stall);
  auto o = options({"ask", "--quiet", "q"});
  o.env["TELVOR_SERVER_URL"] = answer.url();
  telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
  child.closeStdin();
  const auto deadline = Clock::now() + 60s;
  std::string spill;
  while (answer.sent() < volume && Clock::now() < deadline) {
    if (spill.empty() && answer.sent() > 16 * kMiB) {
      if (auto files = tempFiles(); !files.empty()) spill = files.front();
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(answer.sent(), volume) << "the answer did not flow";
  ASSERT_FALSE(spill.empty()) << "nothing was spilled to a temp file";
  EXPECT_TRUE(std::filesystem::path(spill).filename().string().starts_with("telvor-ask-")) << spill;
  struct stat st {};
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  child.signal(SIGINT);
  const Drained out = drainStdout(child, 60s);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(child.wait(30s), 0);
  // Whole pieces only (a piece is one line), followed by the one newline.
  EXPECT_GE(out.text, volume / 2);
  EXPECT_EQ(out.text % LongAnswer::kPiece, 0);
  EXPECT_EQ(out.rest, "\n");
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_EQ(answer.stopped(), std::vector<std::string>{"sess-long"});
  std::printf("endless --quiet: %.1f MiB received, peak RSS %.1f MiB\n",
              static_cast<double>(out.text) / kMiB, child.peakRssKiB() / 1024.0);
  if (kReleaseBuild) {
    EXPECT_LT(child.peakRssKiB(), 128 * 1024);
  }
}

// A reader that leaves after the cut (`| head -c 10`), or while --quiet holds the answer back,
// sees nothing more written, so nothing fails on the pipe: the writer's look at the pipe notices
// it, the answer is stopped as an interrupt stops it, and the temp file, whose name or content
// could reach nobody, is removed.
TEST_F(Ask, AReaderGoneWhileOutputIsHeldBackStopsTheAnswer) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "cut");
    LongAnswer answer(2 * kGiB, LongAnswer::End::Stall);
    auto o = options(quiet ? std::vector<std::string>{"ask", "--quiet", "q"}
                           : std::vector<std::string>{"ask", "q"});
    o.env["TELVOR_SERVER_URL"] = answer.url();
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    // The cut's first 50000 bytes sit unread in the pipe; the file keeps taking the rest.
    const auto deadline = Clock::now() + 30s;
    std::string file;
    while (Clock::now() < deadline) {
      if (auto files = tempFiles(); !files.empty() && fileSize(files.front()) >= 4 * kMiB) {
        file = files.front();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(file.empty()) << "the answer was not held back in a growing temp file";

    const int64_t sentBefore = answer.sent();
    const auto left = Clock::now();
    child.closeStdout();
    EXPECT_EQ(child.wait(10s), 0);
    const auto took = Clock::now() - left;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(answer.stopped(), std::vector<std::string>{"sess-long"});
    EXPECT_TRUE(tempFiles().empty());
    std::printf("reader gone (%s): stopped in %.0f ms, %.1f MiB sent after it left\n",
                quiet ? "--quiet" : "after the cut",
                std::chrono::duration<double, std::milli>(took).count(),
                static_cast<double>(answer.sent() - sentBefore) / kMiB);
  }
}

// The temp file stops at 1 GiB and the trailer says so; with --quiet, what was kept (8 MiB in
// memory and 1 GiB on disk) is printed and a warning says how much was dropped. The real size,
// so only in the release build; the files go to the memory file system, whatever room the disk
// of the machine has, and are deleted.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(Ask, OutputStopsGrowingAtOneGiB) {
  const telvor::testing::TempDir shm("/dev/shm");
  ASSERT_GE(freeBytes(shm.path()), 3 * kGiB) << "the test needs 3 GiB in " << shm.path();
  const auto tempFiles = [&] { return filesIn(shm.path()); };
  const int64_t text = kGiB + 16 * kMiB;

  {
    LongAnswer answer(text, LongAnswer::End::Stop);
    auto o = options({"ask", "q"});
    o.env["TELVOR_SERVER_URL"] = answer.url();
    o.env["TMPDIR"] = shm.path();
    telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
    child.closeStdin();
    const Drained out = drainStdout(child, 90s);
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_EQ(out.text, 50000);
    const auto files = tempFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string& path = files.front();
    EXPECT_EQ(out.rest, "\n\n--- response truncated (" + std::to_string(text) +
                            " bytes total) ---\nFull response: " + path +
                            "\nFile capped at 1073741824 bytes: the rest of the response was not "
                            "saved\nExplore:\n  cat " +
                            path + " | grep \"<pattern>\"\n  cat " + path + " | tail -50\n");
    EXPECT_EQ(fileSize(path), kGiB);
    // The file holds the answer's first bytes, in order.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    int64_t offset = 0;
    bool same = true;
    while (same && in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      for (std::streamsize i = 0; i < in.gcount(); ++i, ++offset) {
        if (chunk[static_cast<std::size_t>(i)] != LongAnswer::letterAt(offset)) {
          same = false;
          break;
        }
      }
    }
    EXPECT_TRUE(same) << "the file differs from the answer at byte " << offset;
    std::filesystem::remove(path);
  }

  LongAnswer answer(text, LongAnswer::End::Stop);
  auto o = options({"ask", "--quiet", "q"});
  o.env["TELVOR_SERVER_URL"] = answer.url();
  o.env["TMPDIR"] = shm.path();
  telvor::testing::Child child(TELVOR_CLI_BINARY, o.args, o.env);
  child.closeStdin();
  const Drained out = drainStdout(child, 90s);
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(out.text, kGiB + 8 * kMiB);
  EXPECT_EQ(out.rest, "\n");
  char err[512] = {};
  const ssize_t n = ::read(child.stderrFd(), err, sizeof err - 1);
  EXPECT_EQ(std::string(err, n > 0 ? static_cast<std::size_t>(n) : 0),
            "warning: output capped at 1082130432 bytes (" + std::to_string(text) +
                " bytes total): the rest was not kept\n");
  EXPECT_TRUE(tempFiles().empty());
}
#endif

}  // namespace
}  // namespace telvor
