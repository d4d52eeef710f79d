// `telvor-cli serve` probes each client's terminal before the sign-in screen: a client that
// answers late (its cursor report split by a slow link, one that reads like Shift+F3, the
// background) must not see the answers land in the token field it types into.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "fake_server.h"
#include "sshserver/ssh_user.h"
#include "support/process.h"
#include "support/serve_process.h"

namespace telvor::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServeProbe, LateTerminalAnswersNeverReachTheTokenField) {
  ::signal(SIGPIPE, SIG_IGN);
  fake::FakeServer knowledge(true);
  ASSERT_GT(knowledge.start(), 0);
  TempDir home;
  ::mkdir((home.path() + "/telvor-cli").c_str(), 0700);
  writeFileOrDie(home.path() + "/telvor-cli/config.json",
                 "{\"server_url\": \"" + knowledge.url() + "\"}");
  const int port = freePort();
  ServeProcess service(home.path(), port);

  User user;
  bool open = false;
  for (int attempt = 0; attempt < 300 && !open; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    user.drop();
    open = user.open(port, "");
  }
  ASSERT_TRUE(open) << service.log();
  ASSERT_TRUE(user.waitFor("Personal Access Token:", 30s)) << user.screen();
  // The queries came first, ended by DA1's; this client answers nothing in time.
  EXPECT_LT(user.screen().find("\x1b[c"), user.screen().find("Personal Access Token:"));
  std::this_thread::sleep_for(600ms);

  ASSERT_TRUE(user.type("\x1b[30;"));
  std::this_thread::sleep_for(300ms);  // longer apart than the Esc time-out
  ASSERT_TRUE(user.type("3R\x1b[1;2R\x1b]11;rgb:0000/0000/0000\x1b\\"));
  const std::size_t before = user.screen().size();
  ASSERT_TRUE(user.type("good-token"));
  // The field holds the ten characters typed, masked, and nothing else.
  EXPECT_TRUE(user.waitFor("Personal Access Token: ••••••••••", 10s, before)) << user.screen();
  EXPECT_FALSE(user.waitFor("Personal Access Token: •••••••••••", 1s, before));
  ASSERT_TRUE(user.type("\r"));
  ASSERT_TRUE(user.waitFor("Fernhollow Assistant", 30s, before)) << user.screen();

  int checked = 0;
  for (const auto& r : knowledge.requests()) {
    const auto auth = r.headers.find("authorization");
    if (auth == r.headers.end()) continue;
    EXPECT_EQ(auth->second, "Bearer good-token") << r.path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  user.leave();
  service.child().signal(SIGINT);
  EXPECT_EQ(service.child().wait(30s), 0);
}

}  // namespace
}  // namespace telvor::testing
