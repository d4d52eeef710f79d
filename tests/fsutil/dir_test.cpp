/*
 * Walks real temporary trees with walkDirs, which goes down from an opened directory through a
 * list of names and either stops or creates where one is missing. The tests shape the tree under
 * `root`, walk it, then look at it again through plain paths. `outside` is where planted links
 * point, and it must stay empty, which shows that no link was followed.
 */
#include "fsutil/dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fsutil/fsutil.h"
#include "support/process.h"

namespace telvor::fsutil {
namespace {

namespace fs = std::filesystem;
using telvor::testing::readFileOrEmpty;
using telvor::testing::TempDir;
using telvor::testing::writeFileOrDie;

const std::vector<std::string> kNames = {"a", "b", "c"};

// Throws because ASSERT macros work only in functions returning void; gtest turns the exception
// into a failure of the running test.
Dir openOrDie(const std::string& path) {
  auto dir = openDir(path);
  if (!dir) throw std::runtime_error(dir.error().message());
  return std::move(*dir);
}

// The iterator does not descend into linked directories by default, so a link counts as one entry.
// Sorting makes two listings comparable, as the iteration order is unspecified.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class WalkDirsTest : public ::testing::Test {
 protected:
  // Fixes the modes expected below: 0777 becomes 0755 under this mask, while 0750 passes
  // unchanged.
  void SetUp() override { ::umask(022); }
  TempDir rootTemp, outsideTemp;
  // Initialised from rootTemp, so it must stay declared after it.
  const std::string root = rootTemp.path();
  const std::string outside = outsideTemp.path();
};

// A link (to a real directory elsewhere) or a non-directory at any level stops the walk there,
// names that entry, and nothing is made past it or outside.
TEST_F(WalkDirsTest, ALinkOrANonDirectoryAtAnyLevelIsRefused) {
  struct Case {
    std::string at;  // relative to the root
    bool link;       // a link to `outside`, or else a file
  } cases[] = {{"a", true}, {"a/b", true}, {"a/b/c", true}, {"a", false}, {"a/b/c", false}};
  for (const auto& c : cases) {
    for (auto ifMissing : {IfMissing::Stop, IfMissing::Create}) {
      SCOPED_TRACE(c.at + (c.link ? " link" : " file") +
                   (ifMissing == IfMissing::Create ? ", creating" : ""));
      // Removes a planted link itself and not its target, so `outside` survives into the next
      // round.
      fs::remove_all(root + "/a");
      fs::create_directories(fs::path(root + "/" + c.at).parent_path());
      if (c.link) {
        fs::create_symlink(outside, root + "/" + c.at);
      } else {
        writeFileOrDie(root + "/" + c.at, "x");
      }
      const auto before = listing(root);

      auto walked = walkDirs(openOrDie(root), kNames, ifMissing);
      ASSERT_FALSE(walked);
      const auto* unsafe = walked.error().as<UnsafePathError>();
      ASSERT_NE(unsafe, nullptr) << walked.error().message();
      EXPECT_EQ(unsafe->path(), root + "/" + c.at);
      EXPECT_EQ(walked.error().message(),
                root + "/" + c.at + (c.link ? " is a symbolic link" : " is not a directory"));
      EXPECT_EQ(listing(root), before);
      EXPECT_TRUE(fs::is_empty(outside));
    }
  }
}

TEST_F(WalkDirsTest, MissingDirectoriesStopTheWalkOrAreMade) {
  fs::create_directories(root + "/a");
  auto stopped = walkDirs(openOrDie(root), kNames, IfMissing::Stop);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Two layers: the walk succeeded, but under Stop a missing name yields an empty optional instead
  // of an error.
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(listing(root), std::vector<std::string>{"a"});

  auto made = walkDirs(openOrDie(root), kNames, IfMissing::Create, 0750);
  ASSERT_TRUE(made && *made) << (made ? "nothing" : made.error().message());
  EXPECT_EQ((*made)->path(), root + "/a/b/c");
  EXPECT_EQ(fs::status(root + "/a/b").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(root + "/a/b/c").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(root + "/a").permissions(), fs::perms(0755)) << "an existing one is kept";

  auto again = walkDirs(openOrDie(root), kNames, IfMissing::Stop);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->path(), root + "/a/b/c");
}

// What is done inside a held directory stays there even when a link takes the place of the path
// it was reached by.
TEST_F(WalkDirsTest, ALinkSwappedInAfterTheWalkDoesNotRedirect) {
  auto held = walkDirs(openOrDie(root), kNames, IfMissing::Create);
  ASSERT_TRUE(held && *held);
  // From here the path root/a/b/c leads through the link into `outside`, while the held directory
  // lies at moved/b/c.
  fs::rename(root + "/a", root + "/moved");
  fs::create_symlink(outside, root + "/a");

  ASSERT_TRUE(writeFile(**held, "SKILL.md", "text", 0644));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(readFileOrEmpty(root + "/moved/b/c/SKILL.md"), "text");
}

TEST_F(WalkDirsTest, OnlySingleNamesAreEntered) {
  fs::create_directories(root + "/a");
  // Entered from root/a with Create, ".." would climb back to the root and "a/b" would pass two
  // levels as one name; a slip there would show as a new entry in the listing.
  for (const std::string name : {"..", ".", "", "a/b"}) {
    const std::vector<std::string> names = {name};
    auto walked = walkDirs(openOrDie(root + "/a"), names, IfMissing::Create);
    EXPECT_FALSE(walked) << name;
  }
  EXPECT_EQ(listing(root), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace telvor::fsutil
