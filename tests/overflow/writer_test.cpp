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
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path());
  return names;
}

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

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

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
  auto run = [&] {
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
  EXPECT_TRUE(filesIn(tmp.path()).empty());
  {
    Writer w;
    w.Limit = 2;
    w.Out = out.file();
    w.Write("does not fit");
  }
  const auto files = filesIn(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(telvor::testing::readFileOrEmpty(files.front()), "does not fit");
}

}  // namespace
}  // namespace telvor::overflow
