/*
 * Checks operations on single names inside a directory held open as `dir`: comparing a file with
 * given bytes, writing one, clearing a name before a copy and removing an entry. The tests plant
 * files, links, FIFOs or directories under `root`, run the operation by name, then inspect the
 * outcome through plain paths. Files under `outside` play the user's own and must come through
 * unchanged wherever a planted link leads. Calls that could block on a FIFO run on a second thread
 * with a ten second limit.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "support/process.h"

namespace telvor::fsutil {
namespace {

namespace fs = std::filesystem;
using telvor::testing::readFileOrEmpty;
using telvor::testing::TempDir;
using telvor::testing::writeFileOrDie;

const std::string kData = "---\nname: telvor-cli\n---\n# a skill\n";

class FsutilTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use `dir` without
  // checking it.
  void SetUp() override {
    ::umask(022);
    auto opened = openDir(root);
    ASSERT_TRUE(opened) << opened.error().message();
    dir = std::move(*opened);
    writeFileOrDie(outside + "/victim", "the user's own\n");
  }
  std::string at(const std::string& name) const { return root + "/" + name; }
  // Names in the directory (a temporary file left behind would show here).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // lstat looks at the entry itself, so a link to a regular file does not count as one.
  static bool isRegular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // Keeps the permission bits together with setuid, setgid and sticky. A failed lstat gives 0,
  // which matches none of the modes expected below.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Order matters: `root` and `outside` are initialised from these two, and `dir`, declared last,
  // is destroyed before them.
  TempDir rootTemp, outsideTemp;
  const std::string root = rootTemp.path();
  const std::string outside = outsideTemp.path();
  Dir dir;
};

// Bytes this process has asked the kernel to read so far.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  // The file holds pairs such as "rchar: 123", so key and value are read in turn. The result is -1
  // when the file cannot be opened or lacks the key.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST_F(FsutilTest, CompareFileReadsOnlyARegularFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    FileStatus want;
  } cases[] = {
      {"nothing", [](const std::string&) {}, FileMissing},
      {"the same bytes", [](const std::string& p) { writeFileOrDie(p, kData); }, FileSame},
      {"a longer file", [](const std::string& p) { writeFileOrDie(p, kData + "x"); }, FileDiffers},
      {"a shorter file", [](const std::string& p) { writeFileOrDie(p, kData.substr(1)); },
       FileDiffers},
      {"an empty file", [](const std::string& p) { writeFileOrDie(p, ""); }, FileDiffers},
      {"a link to the same bytes",
       [&](const std::string& p) {
         // The target holds exactly kData, so a comparison that followed the link would say
         // FileSame instead of FileDiffers.
         writeFileOrDie(outside + "/same", kData);
         fs::create_symlink(outside + "/same", p);
       },
       FileDiffers},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(outside + "/none", p); },
       FileDiffers},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       FileDiffers},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       FileDiffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("SKILL.md");
    // Removes the entry of the previous case without following a link, and does not fail when
    // nothing is there.
    fs::remove(path);
    c.plant(path);
    // Opening a FIFO for reading can block until a writer comes, and /dev/zero has no end. On its
    // own thread such a hang becomes a failure after ten seconds; the call must still be brought
    // to an end, because get() waits for it.
    auto compare =
        std::async(std::launch::async, [&] { return CompareFile(dir, "SKILL.md", kData); });
    if (compare.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      // Lets a reader stuck on the FIFO see the end of it, so the test can end.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto got = compare.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FsutilTest, CompareFileReadsNoFurtherThanTheDataReaches) {
  {
    // The file begins with kData and differs only by the 64 MiB after it, so a mismatch in the
    // first bytes cannot end the comparison early. The block closes the stream, which flushes it
    // before the comparison.
    std::ofstream big(at("SKILL.md"), std::ios::binary);
    big << kData << std::string(64 << 20, 'x');
  }
  const long long before = bytesRead();
  ASSERT_GE(before, 0) << "no /proc/self/io";
  auto got = CompareFile(dir, "SKILL.md", kData);
  const long long read = bytesRead() - before;
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, FileDiffers);
  // The count covers the whole process, including the reads of /proc/self/io itself. A limit of 1
  // MiB leaves room for those and is still far below the 64 MiB a full read would cost.
  EXPECT_LT(read, 1 << 20);
}

TEST_F(FsutilTest, CompareFileRefusesADirectory) {
  // A directory gives an error, unlike the links and the FIFO above, which count as FileDiffers.
  fs::create_directory(at("SKILL.md"));
  auto got = CompareFile(dir, "SKILL.md", kData);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "could not read " + at("SKILL.md") + ": " + at("SKILL.md") + " is a directory");
}

// Whatever stands at the name is replaced by a regular file; nothing it leads to is opened,
// written or created, and no temporary file is left.
TEST_F(FsutilTest, WriteFileReplacesWhateverStandsThere) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    // The mode expected afterwards. The call asks for 0644, but a regular file already there keeps
    // its own, so 0600 stays 0600.
    unsigned mode;
  } cases[] = {
      {"nothing", [](const std::string&) {}, 0644},
      {"a file of its own mode",
       [](const std::string& p) {
         writeFileOrDie(p, "old");
         ::chmod(p.c_str(), 0600);
       },
       0600},
      {"a link to the user's file",
       [&](const std::string& p) { fs::create_symlink(outside + "/victim", p); }, 0644},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(outside + "/new", p); },
       0644},
      {"a hard link to the user's file",
       [&](const std::string& p) { fs::create_hard_link(outside + "/victim", p); }, 0644},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 0644},
      {"a link to /dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("SKILL.md");
    fs::remove(path);
    c.plant(path);
    // On a second thread because opening a FIFO for writing blocks until a reader comes; the
    // nonblocking open below supplies that reader.
    auto written =
        std::async(std::launch::async, [&] { return writeFile(dir, "SKILL.md", kData, 0644); });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
    }
    auto done = written.get();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(isRegular(path));
    EXPECT_EQ(readFileOrEmpty(path), kData);
    EXPECT_EQ(mode(path), c.mode);
    EXPECT_EQ(names(), std::vector<std::string>{"SKILL.md"});
    // In the hard link case both names share one inode, so writing in place would change the
    // victim too; replacing the name leaves it alone.
    EXPECT_EQ(readFileOrEmpty(outside + "/victim"), "the user's own\n");
    EXPECT_EQ(mode(outside + "/victim"), 0644u);
    // Opening the dangling link with creation allowed would have made this file. symlink_status
    // looks at the name itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/new")));
  }
}

TEST_F(FsutilTest, WriteFileOntoADirectoryFailsAndLeavesNothing) {
  fs::create_directories(at("SKILL.md/inside"));
  auto done = writeFile(dir, "SKILL.md", kData, 0644);
  ASSERT_FALSE(done);
  // Only the prefix is compared, since the rest is the reason for the failed rename. The name
  // check below shows that no temporary file outlived the failure.
  EXPECT_TRUE(done.error().message().starts_with("rename onto " + at("SKILL.md") + ": "))
      << done.error().message();
  EXPECT_EQ(names(), std::vector<std::string>{"SKILL.md"});
  EXPECT_TRUE(fs::is_directory(at("SKILL.md/inside")));
}

TEST_F(FsutilTest, EnsureDirForCopyClearsAnythingButADirectory) {
  fs::create_directories(outside + "/skill");
  writeFileOrDie(outside + "/skill/SKILL.md", "another skill");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    // Whether something still stands at the name afterwards. The call clears the way but makes no
    // directory itself: "nothing" stays nothing, and a file or link leaves the name free.
    bool kept;
  } cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"a link to a directory",
       [&](const std::string& p) { fs::create_directory_symlink(outside + "/skill", p); }, false},
      {"a file", [](const std::string& p) { writeFileOrDie(p, "x"); }, false},
      {"a directory",
       [](const std::string& p) {
         fs::create_directory(p);
         writeFileOrDie(p + "/SKILL.md", "mine");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("telvor-cli"));
    c.plant(at("telvor-cli"));
    ASSERT_TRUE(EnsureDirForCopy(dir, "telvor-cli"));
    EXPECT_EQ(fs::exists(fs::symlink_status(at("telvor-cli"))), c.kept);
    // Still there after the link case, so the link was removed and not the directory it led to.
    EXPECT_EQ(readFileOrEmpty(outside + "/skill/SKILL.md"), "another skill");
  }
}

TEST_F(FsutilTest, RemoveEntryRemovesALinkItselfAndOnlyAnEmptyDirectory) {
  fs::create_directories(outside + "/skill");
  writeFileOrDie(outside + "/skill/SKILL.md", "another skill");
  // The target is a directory with a file in it, so following the link would either fail or
  // destroy the other skill.
  fs::create_directory_symlink(outside + "/skill", at("link"));
  ASSERT_TRUE(removeEntry(dir, "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
  EXPECT_EQ(readFileOrEmpty(outside + "/skill/SKILL.md"), "another skill");

  fs::create_directory(at("empty"));
  ASSERT_TRUE(removeEntry(dir, "empty"));
  EXPECT_FALSE(fs::exists(at("empty")));

  // The entry inside makes the removal fail, and the failure must leave the tree as it was.
  fs::create_directories(at("full/inside"));
  EXPECT_FALSE(removeEntry(dir, "full"));
  EXPECT_TRUE(fs::is_directory(at("full/inside")));
}

}  // namespace
}  // namespace telvor::fsutil
