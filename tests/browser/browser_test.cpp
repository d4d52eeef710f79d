/*
 * Checks which opener OpenBrowser picks from PATH. The openers are small shell scripts that append
 * a tag and their arguments to a log, so the log shows which one ran and with what address.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/process.h"

namespace telvor::browser {
namespace {

using telvor::testing::readFileOrEmpty;

// The opener's log once it has something in it, or after a generous wait.
std::string waitForLog(const std::string& log) {
  // The opener may still be running after OpenBrowser returns, hence up to 200 waits of 10 ms,
  // about 2 s.
  for (int i = 0; i < 200 && readFileOrEmpty(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readFileOrEmpty(log);
}

TEST(OpenBrowser, TheOpenerIsNeverTakenFromTheCurrentDirectory) {
  telvor::testing::TempDir work, bin;
  const std::string log = work.file("log");
  const auto plant = [&](const std::string& path, const std::string& tag) {
    telvor::testing::writeFileOrDie(path, "#!/bin/sh\necho " + tag + " \"$@\" >> " + log + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  };
  std::filesystem::create_directories(work.file("bin"));
  plant(work.file("xdg-open"), "planted");
  plant(work.file("bin/xdg-open"), "planted");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  telvor::testing::ScopedEnv env{{"BROWSER", std::nullopt}};

  // An empty PATH entry means the current directory, which holds a planted opener. The absolute
  // directory has none yet, so nothing acceptable is left.
  for (const std::string& entries :
       std::vector<std::string>{"", ":", bin.path() + ":", bin.path() + "::", ".", "bin"}) {
    env.set("PATH", entries);
    EXPECT_FALSE(OpenBrowser("https://t.example/app")) << entries;
  }
  plant(bin.path() + "/xdg-open", "real");
  env.set("PATH", ":.:bin:" + bin.path());
  EXPECT_TRUE(OpenBrowser("https://t.example/app"));
  EXPECT_EQ(waitForLog(log), "real https://t.example/app\n");
  // The working directory belongs to the whole process, so later tests would inherit a change.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace telvor::browser
