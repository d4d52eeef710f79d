#include "starprompt/starprompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "support/env.h"
#include "support/process.h"

namespace telvor::starprompt {
namespace {

// Answers the question with `answer` and returns what was printed.
std::string ask(const std::string& answer) {
  std::string in = answer;
  FILE* input = ::fmemopen(in.data(), in.size() == 0 ? 1 : in.size(), "r");
  if (in.empty()) std::fgetc(input);  // an empty, exhausted input
  FILE* output = std::tmpfile();
  askAndStar(input, output);
  std::fclose(input);
  std::rewind(output);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, output)) > 0) out.append(buf, n);
  std::fclose(output);
  return out;
}

class StarPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", home_.path());
    env_.set("PATH", bin_.path());
    env_.set("GH_PAGER", "less");   // the user's own pager must not reach gh
    platform::ignoreBrokenPipes();  // as the program does; gh must not inherit it
  }
  // A stand-in "gh" that records its arguments, GH_PAGER, how many GH_PAGER entries its
  // environment came with and whether it ignores SIGPIPE, and exits with `status`.
  void installGH(int status) {
    const std::string path = bin_.file("gh");
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" \"pager=[${GH_PAGER-unset}]\" "
                        << "\"entries=$(/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /usr/bin/grep "
                           "-c '^GH_PAGER=')\" "
                        << "\"pipe-ignored=$(( 0x$(/usr/bin/sed -n 's/^SigIgn:[[:space:]]*//p' "
                           "/proc/$$/status) >> 12 & 1 ))\" > "
                        << log() << "\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string log() const { return home_.file("gh.log"); }
  std::string logged() const {
    std::ifstream f(log());
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  testing::TempDir home_, bin_;
  testing::ScopedEnv env_;
};

TEST_F(StarPrompt, AnswersDeclineOrAccept) {
  installGH(0);
  const std::string question = "Enjoying Telvor? Star the repo on GitHub? [Y/n] ";
  for (const char* answer : {"NO\n", " n \n", "no"}) {
    std::remove(log().c_str());
    EXPECT_EQ(ask(answer), question) << answer;
    EXPECT_EQ(logged(), "") << answer;
  }
  for (const char* answer : {"yes\n", "y\n", "nope\n", "\n", ""}) {
    std::remove(log().c_str());
    EXPECT_EQ(ask(answer), question + "Thanks for the star!\n") << answer;
    EXPECT_EQ(logged(),
              "api -X PUT /user/starred/telvor/telvor-cli pager=[] entries=1 pipe-ignored=0\n")
        << answer;
  }
}

TEST_F(StarPrompt, FailingGHPrintsTheAddress) {
  installGH(1);
  EXPECT_NE(ask("y\n").find("Star us at: https://github.com/telvor/telvor-cli\n"),
            std::string::npos);
}

// A "gh" in the directory the chat was started from is never taken for the real one, whatever
// empty or relative entries PATH has.
TEST_F(StarPrompt, GHIsNeverRunFromTheCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home_.path());
  std::filesystem::create_directories(home_.file("bin"));
  for (const std::string& path : {home_.file("gh"), home_.file("bin/gh")}) {
    std::ofstream(path) << "#!/bin/sh\necho planted >> " << log() << "\n";
    ::chmod(path.c_str(), 0755);
  }
  const std::string bin = bin_.path();  // absolute, and without a gh for now
  for (const std::string& entries : std::vector<std::string>{"", ":", bin + ":", bin + "::" + bin,
                                                             ".", "bin", ":" + bin + ":.:bin"}) {
    env_.set("PATH", entries);
    EXPECT_FALSE(isGHInstalled()) << entries;
    EXPECT_EQ(ask("y\n").find("Thanks for the star!"), std::string::npos) << entries;
    EXPECT_EQ(logged(), "") << entries;
  }
  installGH(0);  // the real one, in an absolute entry after the others
  env_.set("PATH", ":.:bin:" + bin_.path());
  EXPECT_TRUE(isGHInstalled());
  EXPECT_NE(ask("y\n").find("Thanks for the star!"), std::string::npos);
  EXPECT_EQ(logged().find("planted"), std::string::npos) << logged();
  std::filesystem::current_path(cwd);
}

TEST_F(StarPrompt, MarkerAndPreconditions) {
  EXPECT_FALSE(isGHInstalled());
  installGH(0);
  EXPECT_TRUE(isGHInstalled());
  EXPECT_FALSE(hasBeenPrompted());
  MaybePrompt();  // the test's streams are not a terminal: nothing happens
  EXPECT_FALSE(hasBeenPrompted());
  markPrompted();
  EXPECT_TRUE(hasBeenPrompted());
  EXPECT_EQ(statePath(), home_.path() + "/telvor-cli/.star-prompted");
}

TEST_F(StarPrompt, MarkerLeavesAnExistingDirectoryAsItIs) {
  const std::string dir = home_.path() + "/telvor-cli";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  markPrompted();
  EXPECT_TRUE(hasBeenPrompted());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace telvor::starprompt
