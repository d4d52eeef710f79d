#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/process.h"

namespace telvor::platform {
namespace {

using telvor::testing::readFileOrEmpty;
using telvor::testing::ScopedEnv;
using telvor::testing::TempDir;

// Runs from a directory that holds a program named like the one looked up, and one more in its
// "bin": only an absolute PATH entry may lead to a program.
class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_.path());
    std::filesystem::create_directories(work_.file("bin"));
    std::filesystem::create_directories(work_.file("empty"));
    std::filesystem::create_directories(work_.file("real"));
    plant(work_.file("probe"), "cwd");
    plant(work_.file("bin/probe"), "bin");
    plant(work_.file("true"), "cwd");
  }
  void TearDown() override { std::filesystem::current_path(cwd_); }

  // An executable that notes in the log that it ran.
  void plant(const std::string& path, const std::string& tag) {
    telvor::testing::writeFileOrDie(path, "#!/bin/sh\necho " + tag + " >> " + log() + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string log() const { return work_.file("log"); }
  // `PATH` with "EMPTY" and "REAL" standing for absolute directories.
  std::string path(std::string text) const {
    for (const auto& [word, dir] :
         {std::pair{"EMPTY", work_.file("empty")}, std::pair{"REAL", work_.file("real")}}) {
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word)) {
        text.replace(at, std::string_view(word).size(), dir);
      }
    }
    return text;
  }
  // Looks the program up and tries to start it both ways; whatever ran is in the log.
  void tryAll(const std::string& name, std::optional<std::string> found, const std::string& why) {
    EXPECT_EQ(lookPath(name), found) << why;
    EXPECT_EQ(runQuietly({name}, {}), found ? std::optional<int>(0) : std::nullopt) << why;
    const auto pid = startDetached({name});
    EXPECT_EQ(pid.has_value(), found.has_value()) << why;
    if (pid) {
      int status = 0;
      ::waitpid(*pid, &status, 0);
    }
  }

  std::filesystem::path cwd_;
  TempDir work_;
  ScopedEnv env_;
};

TEST_F(ProgramLookup, EmptyAndRelativeEntriesNeverRunAProgramFromTheCurrentDirectory) {
  for (const char* entries :
       {"", ":", "EMPTY:", ":EMPTY", "EMPTY::EMPTY", ".", "./", "bin", "./bin", "EMPTY:.:bin:"}) {
    env_.set("PATH", path(entries));
    std::filesystem::remove(log());
    tryAll("probe", std::nullopt, entries);
    EXPECT_EQ(readFileOrEmpty(log()), "") << entries;
  }
}

TEST_F(ProgramLookup, AnAbsoluteEntryAfterSkippedOnesStillFinds) {
  plant(work_.file("real/probe"), "real");
  env_.set("PATH", path("EMPTY::.:bin::REAL:"));
  tryAll("probe", work_.file("real/probe"), "absolute entry last");
  EXPECT_EQ(readFileOrEmpty(log()), "real\nreal\n");
}

TEST_F(ProgramLookup, WithoutPathTheSystemDefaultIsSearched) {
  env_.set("PATH", std::nullopt);
  const auto found = lookPath("true");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->starts_with('/')) << *found;
  EXPECT_EQ(runQuietly({"true"}, {}), 0);
  EXPECT_EQ(readFileOrEmpty(log()), "");
}

TEST_F(ProgramLookup, ANameWithASlashIsTakenAsGiven) {
  env_.set("PATH", path("REAL"));
  tryAll("./probe", "./probe", "explicit relative path");
  EXPECT_EQ(readFileOrEmpty(log()), "cwd\ncwd\n");
}

}  // namespace
}  // namespace telvor::platform
