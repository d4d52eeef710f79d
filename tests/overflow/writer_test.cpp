// The truncating writer against real files in a private temporary directory.

#include "overflow/writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "support/env.h"
#include "support/process.h"

namespace telvor::overflow {
namespace {

using telvor::testing::ScopedEnv;
using telvor::testing::TempDir;

// An in-memory output stream.
class Capture {
 public:
  Capture() : file_(::open_memstream(&data_, &size_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    // data_ and size_ are valid only after a flush or close. The stream stays open, so text() can
    // be called again and then returns the whole output from the start.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  // The iteration order is unspecified, so callers compare the number of entries and look at the
  // name only where they expect a single file.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path());
  return names;
}

// The total counts bytes of the full text, not of the printed part: for OverLimit it is 11,
// although 10 bytes are shown. The leading line breaks set the trailer apart from output cut in
// mid-line.
std::string trailer(int64_t total, const std::string& path) {
  return "\n\n--- response truncated (" + std::to_string(total) + " bytes total) ---\n" +
         "Full response: " + path + "\n" + "Explore:\n" + "  cat " + path +
         " | grep \"<pattern>\"\n" + "  cat " + path + " | tail -50\n";
}

struct Case {
  std::string name;
  int64_t limit;
  bool buffer;
  std::vector<std::string> pieces;
  std::string printed;  // what stdout shows before the ending
  bool truncated;       // ends with the trailer and keeps the file
};

class WriterTest : public ::testing::TestWithParam<Case> {
 protected:
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
};

TEST_P(WriterTest, PrintsCutsAndKeepsTheFullText) {
  const Case& c = GetParam();
  Capture out, err;
  // Declared after the captures so that it is destroyed before them and its streams are still open
  // in its destructor.
  Writer w;
  w.Limit = c.limit;
  w.Buffer = c.buffer;
  w.Out = out.file();
  w.ErrOut = err.file();
  std::string whole;
  for (const auto& piece : c.pieces) {
    w.Write(piece);
    whole += piece;
  }
  if (c.buffer) {
    EXPECT_EQ(out.text(), "") << "buffer mode prints nothing before Finish";
  }
  w.Finish();

  EXPECT_EQ(err.text(), "");
  const auto files = filesIn(tmp.path());
  if (!c.truncated) {
    EXPECT_EQ(out.text(), c.printed + "\n");
    EXPECT_TRUE(files.empty()) << files.front();
    return;
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string& path = files.front();
  EXPECT_TRUE(std::regex_match(path, std::regex(tmp.path() + "/telvor-ask-[0-9]+\\.txt"))) << path;
  EXPECT_EQ(out.text(), c.printed + trailer(static_cast<int64_t>(whole.size()), path));
  EXPECT_EQ(telvor::testing::readFileOrEmpty(path), whole);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// `count` pieces of `size` bytes, each led by its index, so a lost or repeated piece shows.
std::vector<std::string> numbered(int count, std::size_t size) {
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i) {
    std::string piece = fmt::format("{:06d}", i);
    piece.resize(size, '.');
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string concat(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

// OverLimit: hello uses 5 of the 10 bytes, so world! is cut after 5 more and the total is 11.
// ExactlyAtLimit fills the 10 bytes without passing them and is not cut.
// CutInsideMultiByteCharacter has 5 bytes and a limit of 3, so the output ends after the first
// byte of a three-byte character; the cut does not look for character boundaries.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriterTest,
    ::testing::Values(
        Case{"OverLimit", 10, false, {"hello", "world!"}, "helloworld", true},
        Case{"ExactlyAtLimit", 10, false, {"01234", "56789"}, "0123456789", false},
        Case{"UnderLimit", 10, false, {"abc"}, "abc", false},
        Case{"PieceAfterLimitReached", 5, false, {"abcde", "fgh", "ij"}, "abcde", true},
        Case{"LimitZero", 0, false, {"abc", "def"}, "abcdef", false},
        Case{"NegativeLimit", -1, false, {repeat('x', 70000)}, repeat('x', 70000), false},
        Case{"BufferIgnoresLimit", 3, true, {"abc", "def"}, "abcdef", false},
        Case{"NoWrite", 10, false, {}, "", false},
        Case{"CutInsideMultiByteCharacter", 3, false, {"ab\xe2\x82\xac"}, "ab\xe2", true},
        // Many small pieces and one larger than the file buffer: the file still holds every byte
        // in order.
        Case{"LongStream",
             7,
             false,
             {repeat('a', 40000), repeat('b', 40000), repeat('c', 200000), "tail"},
             "aaaaaaa",
             true}),
    [](const auto& info) { return info.param.name; });

TEST(WriterFailures, UncreatableTempFileTurnsTruncationOff) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/missing";
  ScopedEnv env{{"TMPDIR", missing}};
  Capture out, err;
  Writer w;
  w.Limit = 3;
  w.Out = out.file();
  w.ErrOut = err.file();
  w.Write("abcdef");
  w.Write("gh");
  w.Finish();
  // With no file to point to, the limit of 3 is dropped and all 8 bytes are printed.
  EXPECT_EQ(out.text(), "abcdefgh\n");
  EXPECT_TRUE(std::regex_match(err.text(),
                               std::regex("warning: could not create temp file: open " + missing +
                                          "/telvor-ask-[0-9]+\\.txt: No such file or directory\n")))
      << err.text();
}

// A file-size limit makes the temporary file's writes fail, in a child process so that the limit
// and the ignored signal stay there.
struct FailureCase {
  std::string name;
  rlim_t fileSizeLimit;
  std::vector<std::string> pieces;
  std::string printed;  // everything stdout shows, ending included
};

class WriteFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailure, WarnsDeletesTheFileAndPrintsTheRest) {
  const FailureCase& c = GetParam();
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  // Runs in the child that EXPECT_EXIT starts. Each failed step has its own exit code, 2 to 4, so
  // the parent's report shows which one broke.
  auto run = [&] {
    // By default SIGXFSZ ends the process at the first write past the limit. Ignored, it lets the
    // write fail with EFBIG, the error the expected message spells out.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
    Capture out, err;
    {
      Writer w;
      w.Limit = 10;
      w.Out = out.file();
      w.ErrOut = err.file();
      for (const auto& piece : c.pieces) w.Write(piece);
      w.Finish();
    }
    if (out.text() != c.printed) std::_Exit(3);
    if (!filesIn(tmp.path()).empty()) std::_Exit(4);
    // The warning went to an in-memory stream; it is copied to the real stderr because EXPECT_EXIT
    // matches its pattern there.
    std::fputs(err.text().c_str(), stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "^warning: temp file write failed: write .*/telvor-ask-[0-9]+\\.txt: File too "
              "large\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    ::testing::Values(
        // The second piece cannot be saved: what was held back of the first is read back
        // from the file before it goes, and the rest is printed, the second piece included.
        FailureCase{"DuringWrite",
                    50000,
                    {repeat('a', 40000), repeat('b', 40000), repeat('c', 40000), "dd"},
                    repeat('a', 40000) + repeat('b', 40000) + repeat('c', 40000) + "dd\n"},
        // Many small pieces, as an answer streams: the file fails long after the limit, and
        // every piece is printed once, in order.
        FailureCase{"ManyPiecesAfterTheLimit", 80 * 1024, numbered(200, 1000),
                    concat(numbered(200, 1000)) + "\n"},
        // The held-back bytes cannot be saved at the end: no trailer points at a partial file,
        // and they are printed instead.
        FailureCase{"AtFinish", 1000, {repeat('a', 5000)}, repeat('a', 5000) + "\n"},
        // The piece that crossed the limit is printed from where the cut left it.
        FailureCase{
            "AcrossTheLimit", 200, {"aaaaa", repeat('b', 300)}, "aaaaa" + repeat('b', 300) + "\n"}),
    [](const auto& info) { return info.param.name; });

TEST(WriterFailures, FailedRemovalIsLoggedAtDebugLevelOnly) {
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  for (const bool debug : {false, true}) {
    base::log::setLevel(debug ? base::log::Level::Debug : base::log::Level::Info);
    Capture out, err;
    Writer w;
    w.Limit = 100;
    w.Out = out.file();
    w.ErrOut = err.file();
    w.Write("short");
    const auto files = filesIn(tmp.path());
    // The file exists after 5 of 100 allowed bytes: saving starts with the first write, not at the
    // cut. Deleting it here makes the Writer's own removal in Finish fail.
    ASSERT_EQ(files.size(), 1u);
    std::filesystem::remove(files.front());
    ::testing::internal::CaptureStderr();
    w.Finish();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.text(), "short\n");
    EXPECT_EQ(err.text(), "");
    if (debug) {
      EXPECT_EQ(logged, "DEBUG warning: failed to remove temp file: remove " + files.front() +
                            ": No such file or directory\n");
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  base::log::setLevel(base::log::Level::Info);
}

// The temporary file stops at its cap; the output is cut as before, and the trailer says that
// the file holds only the start of the response.
struct CapCase {
  std::string name;
  int64_t limit;
  int64_t cap;
  std::vector<std::string> pieces;
  bool capped;  // the trailer carries the cap line
  friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
};

class FileCap : public ::testing::TestWithParam<CapCase> {
 protected:
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
};

TEST_P(FileCap, KeepsTheFirstBytesAndSaysSo) {
  const CapCase& c = GetParam();
  Capture out, err;
  Writer w;
  w.Limit = c.limit;
  w.MaxFileBytes = c.cap;
  w.Out = out.file();
  w.ErrOut = err.file();
  const std::string whole = concat(c.pieces);
  for (const auto& piece : c.pieces) w.Write(piece);
  w.Finish();

  EXPECT_EQ(err.text(), "");
  const auto files = filesIn(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string& path = files.front();
  EXPECT_EQ(telvor::testing::readFileOrEmpty(path),
            whole.substr(0, static_cast<std::size_t>(c.cap)));
  const std::string capLine = c.capped ? "File capped at " + std::to_string(c.cap) +
                                             " bytes: the rest of the response was not saved\n"
                                       : "";
  EXPECT_EQ(out.text(), whole.substr(0, static_cast<std::size_t>(c.limit)) + "\n\n" +
                            "--- response truncated (" + std::to_string(whole.size()) +
                            " bytes total) ---\n" + "Full response: " + path + "\n" + capLine +
                            "Explore:\n" + "  cat " + path + " | grep \"<pattern>\"\n" + "  cat " +
                            path + " | tail -50\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileCap,
    ::testing::Values(
        CapCase{"InsideAPiece", 3, 8, {"abcde", "fghij", "klm"}, true},
        CapCase{"ExactlyAtTheCapIsNotCapped", 3, 10, {"abcde", "fghij"}, false},
        CapCase{"APieceAfterTheCap", 3, 10, {"abcde", "fghij", "k"}, true},
        // Past the file buffer: the cap falls inside a piece written straight to the file, and
        // inside the gathered small pieces.
        CapCase{"LargePieces", 100, 150000, {repeat('a', 100000), repeat('b', 100000)}, true},
        CapCase{"ManySmallPieces", 10, 100000, numbered(300, 1000), true},
        // A limit above the cap: printing goes on to the limit, the file stops at its cap.
        CapCase{"LimitAboveTheCap", 12, 6, {"0123456789", "abcdef"}, true}),
    [](const auto& info) { return info.param.name; });

// Buffer mode keeps its first bytes in memory and the rest in an owner-only temporary file,
// prints it all once at Finish and removes the file.
struct SpillCase {
  std::string name;
  int64_t memory;
  int64_t cap;
  std::vector<std::string> pieces;
  std::string spilled;  // what the file holds before Finish; empty: no file
  std::string printed;  // everything stdout shows
  std::string warning;  // what the warning stream shows
  friend void PrintTo(const SpillCase& c, std::ostream* os) { *os << c.name; }
};

class Spill : public ::testing::TestWithParam<SpillCase> {
 protected:
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
};

TEST_P(Spill, PrintsEverythingKeptOnceAndRemovesTheFile) {
  const SpillCase& c = GetParam();
  Capture out, err;
  Writer w;
  w.Limit = 3;  // ignored in buffer mode
  w.Buffer = true;
  w.MaxBufferBytes = c.memory;
  w.MaxFileBytes = c.cap;
  w.Out = out.file();
  w.ErrOut = err.file();
  for (const auto& piece : c.pieces) w.Write(piece);

  EXPECT_EQ(out.text(), "");
  const auto files = filesIn(tmp.path());
  if (c.spilled.empty()) {
    EXPECT_TRUE(files.empty());
  } else {
    ASSERT_EQ(files.size(), 1u);
    const std::string& path = files.front();
    EXPECT_TRUE(std::regex_match(path, std::regex(tmp.path() + "/telvor-ask-[0-9]+\\.txt")))
        << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file takes its bytes in batches: the last ones may still be on their way.
    const std::string held = telvor::testing::readFileOrEmpty(path);
    EXPECT_EQ(held, c.spilled.substr(0, held.size()));
    EXPECT_GE(held.size() + 64 * 1024, c.spilled.size());
  }
  w.Finish();
  EXPECT_EQ(out.text(), c.printed);
  EXPECT_EQ(err.text(), c.warning);
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

const std::vector<std::string> kManyPieces = numbered(400, 1000);
const std::string kMany = concat(kManyPieces);

INSTANTIATE_TEST_SUITE_P(
    Cases, Spill,
    ::testing::Values(
        SpillCase{"FitsInMemory", 10, 100, {"01234", "56789"}, "", "0123456789\n", ""},
        SpillCase{"NoWrite", 10, 100, {}, "", "\n", ""},
        // The first piece that does not fit, and all after it, go to the file.
        SpillCase{
            "Spills", 10, 100, {"01234", "567", "89ab", "cd"}, "89abcd", "0123456789abcd\n", ""},
        SpillCase{"ManyPieces", 50000, int64_t{1} << 30, kManyPieces, kMany.substr(50000),
                  kMany + "\n", ""},
        SpillCase{"LargePieces",
                  1000,
                  int64_t{1} << 30,
                  {repeat('a', 1000), repeat('b', 200000), repeat('c', 3)},
                  repeat('b', 200000) + "ccc",
                  repeat('a', 1000) + repeat('b', 200000) + "ccc\n",
                  ""},
        // At its cap the file takes no more: what was kept is printed, and the warning stream
        // says how much was dropped.
        SpillCase{"Capped",
                  4,
                  5,
                  {"0123", "456", "789", "abc"},
                  "45678",
                  "012345678\n",
                  "warning: output capped at 9 bytes (13 bytes total): the rest was not kept\n"},
        SpillCase{"CappedAfterManyPieces", 3000, 100000, kManyPieces, kMany.substr(3000, 100000),
                  kMany.substr(0, 103000) + "\n",
                  "warning: output capped at 103000 bytes (400000 bytes total): the rest was not "
                  "kept\n"}),
    [](const auto& info) { return info.param.name; });

TEST(WriterFailures, UncreatableSpillFilePrintsWhatWasKeptAndStreamsTheRest) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/missing";
  ScopedEnv env{{"TMPDIR", missing}};
  Capture out, err;
  Writer w;
  w.Buffer = true;
  w.MaxBufferBytes = 4;
  w.Out = out.file();
  w.ErrOut = err.file();
  w.Write("abc");
  w.Write("def");
  w.Write("gh");
  w.Finish();
  EXPECT_EQ(out.text(), "abcdefgh\n");
  EXPECT_TRUE(std::regex_match(err.text(),
                               std::regex("warning: could not create temp file: open " + missing +
                                          "/telvor-ask-[0-9]+\\.txt: No such file or directory\n")))
      << err.text();
}

// A spill file that cannot take more loses nothing: what it took is read back and printed with
// what memory held, and the rest streams on, after a warning.
TEST(WriterFailures, FailingSpillFileWarnsAndPrintsEverythingInOrder) {
  const std::string failed =
      "warning: temp file write failed: write .*/telvor-ask-[0-9]+\\.txt: File too large\n";
  struct Case {
    std::string name;
    rlim_t fileSizeLimit;
    int64_t cap;
    std::vector<std::string> pieces;
    std::string printed;
    std::string warnings;  // a regular expression
  } cases[] = {
      {"DuringWrite", 100000, int64_t{1} << 30, numbered(400, 1000),
       concat(numbered(400, 1000)) + "\n", failed},
      {"AtFinish",
       10000,
       int64_t{1} << 30,
       {repeat('a', 1000), repeat('b', 50000)},
       repeat('a', 1000) + repeat('b', 50000) + "\n",
       failed},
      {"LargePiece",
       100000,
       int64_t{1} << 30,
       {repeat('a', 1000), repeat('b', 200000), "tail"},
       repeat('a', 1000) + repeat('b', 200000) + "tail\n",
       failed},
      // The file had reached its cap when it failed: what it was to keep is printed, and the
      // cap is still reported.
      {"AtFinishWhenCapped",
       1000,
       5000,
       {repeat('a', 1000), repeat('b', 20000)},
       repeat('a', 1000) + repeat('b', 5000) + "\n",
       failed + "warning: output capped at 6000 bytes \\(21000 bytes total\\): the rest was not "
                "kept\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv env{{"TMPDIR", tmp.path()}};
    auto run = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
      Capture out, err;
      {
        Writer w;
        w.Buffer = true;
        w.MaxBufferBytes = 1000;
        w.MaxFileBytes = c.cap;
        w.Out = out.file();
        w.ErrOut = err.file();
        for (const auto& piece : c.pieces) w.Write(piece);
        w.Finish();
      }
      if (out.text() != c.printed) std::_Exit(3);
      if (!filesIn(tmp.path()).empty()) std::_Exit(4);
      std::fputs(err.text().c_str(), stderr);
      std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^" + c.warnings + "$") << c.name;
  }
}

// Output held back (past the cut, or in buffer mode) is never written, so the writer looks at
// the stream itself: a pipe whose reader has gone ends the run's file and takes nothing more; a
// reader still there, or a file, keeps everything.
TEST(WriterReader, HeldBackOutputNoticesAReaderThatLeft) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  const std::string big = repeat('x', 300 * 1024);
  for (const bool buffer : {false, true}) {
    for (const bool leaves : {false, true}) {
      SCOPED_TRACE(fmt::format("buffer {} reader leaves {}", buffer, leaves));
      TempDir tmp;
      ScopedEnv env{{"TMPDIR", tmp.path()}};
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::FILE* pipeOut = ::fdopen(fds[1], "w");
      std::string got;
      std::thread reader;
      if (leaves) {
        ::close(fds[0]);
      } else {
        reader = std::thread([&got, fd = fds[0]] {
          char chunk[65536];
          for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<std::size_t>(n));
          }
          ::close(fd);
        });
      }
      Capture err;
      Writer w;
      w.Limit = 5;
      w.Buffer = buffer;
      w.MaxBufferBytes = 100;
      w.Out = pipeOut;
      w.ErrOut = err.file();
      for (int i = 0; i < 4; ++i) w.Write(big);
      EXPECT_EQ(w.readerGone(), leaves);
      EXPECT_EQ(filesIn(tmp.path()).size(), leaves ? 0u : 1u);
      w.Finish();
      std::fclose(pipeOut);
      if (reader.joinable()) reader.join();
      EXPECT_EQ(err.text(), "");
      if (leaves) {
        EXPECT_TRUE(filesIn(tmp.path()).empty());
      } else if (buffer) {
        EXPECT_EQ(got.size(), 4 * big.size() + 1);
        EXPECT_TRUE(filesIn(tmp.path()).empty());
      } else {
        EXPECT_TRUE(got.starts_with("xxxxx\n\n--- response truncated")) << got.substr(0, 40);
        EXPECT_EQ(filesIn(tmp.path()).size(), 1u);
      }
    }
  }
}

TEST(WriterReader, AFileNeverCountsAsAReaderThatLeft) {
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  std::FILE* file = std::fopen((tmp.path() + "/out").c_str(), "w");
  ASSERT_NE(file, nullptr);
  Writer w;
  w.Limit = 5;
  w.Out = file;
  for (int i = 0; i < 8; ++i) w.Write(repeat('y', 100000));
  EXPECT_FALSE(w.readerGone());
  w.Finish();
  std::fclose(file);
  EXPECT_EQ(filesIn(tmp.path()).size(), 2u);  // the output and the kept file
}

TEST(WriterLifetime, DroppedWithoutFinishKeepsOnlyACutResult) {
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  Capture out;
  {
    Writer w;
    w.Limit = 100;
    w.Out = out.file();
    w.Write("fits");
  }
  // Without Finish, the destructor has to remove the file of a result that fits in the limit.
  EXPECT_TRUE(filesIn(tmp.path()).empty());
  {
    Writer w;
    w.Limit = 2;
    w.Out = out.file();
    w.Write("does not fit");
  }
  const auto files = filesIn(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  // All 12 bytes are there although the limit is 2 and Finish was not called, so held-back bytes
  // must have reached the file by the end of the destructor.
  EXPECT_EQ(telvor::testing::readFileOrEmpty(files.front()), "does not fit");
}

// Away from a terminal the printed pieces are gathered: flush() must put every byte printed so far
// into the stream, in order, also around pieces larger than what is gathered.
TEST(WriterFlush, HandsEverythingPrintedSoFarToTheStreamInOrder) {
  TempDir tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  const std::vector<std::vector<std::string>> rounds = {
      {"a", "bc", ""},
      {repeat('d', 100), repeat('e', 300 * 1024), "f"},
      {repeat('g', 200 * 1024), repeat('h', 100 * 1024)},
  };
  for (const int64_t limit : {int64_t{0}, int64_t{1} << 20}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    const std::string path = tmp.path() + "/out";
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    Writer w;
    w.Limit = limit;
    w.Out = file;
    std::string whole;
    for (const auto& round : rounds) {
      for (const auto& piece : round) {
        w.Write(piece);
        whole += piece;
      }
      w.flush();
      EXPECT_EQ(telvor::testing::readFileOrEmpty(path), whole);
    }
    w.Finish();
    std::fflush(file);
    EXPECT_EQ(telvor::testing::readFileOrEmpty(path), whole + "\n");
    std::fclose(file);
  }
}

TEST(WriterLifetime, DroppedWithoutFinishStillPrintsWhatItTook) {
  Capture out;
  {
    Writer w;
    w.Out = out.file();
    w.Write("printed ");
    w.Write("before the end");
  }
  EXPECT_EQ(out.text(), "printed before the end");
}

}  // namespace
}  // namespace telvor::overflow
