// The threads of the SSH service do not grow with its sessions: every connection is served by a
// fixed set of SSH loops and every session's program by a fixed set of UI loops, so many more
// open sessions leave the thread count where it was. Real libssh clients on loopback, each with a
// terminal and a UI program drawing on it; the threads are counted from /proc/self/task.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ssh_user.h"
#include "sshserver/server.h"
#include "support/process.h"
#include "support/session_program.h"
#include "support/threads.h"
#include "term/program.h"

namespace telvor::sshserver {
namespace {

using namespace std::chrono_literals;

// Draws its name and waits for the session to end.
class IdleModel : public term::Model {
 public:
  term::Cmd Init() override { return nullptr; }
  term::Cmd Update(const term::Msg&) override { return nullptr; }
  std::string View() override { return "idle-session-ready"; }
};

// As the service runs its chats: the program is started on a loop and the session is over when
// the program is; no thread waits for either.
Handler programHandler() {
  return [](Session& s, Done done) {
    testing::startProgramOnSession(s, std::move(done), std::make_unique<IdleModel>());
  };
}

class ServeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.hostKeyPath = dir_.file("host_ed25519");
    options.maxPendingPerIP = 1000;
    options.handler = programHandler();
    auto made = Server::New(std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    server_ = std::move(*made);
    ASSERT_TRUE(server_->listen());
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    users_.clear();
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 10s);
    (void)server_->shutdown(ctx);
    cancel();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // Opens sessions until `total` are open, each showing its program.
  void openUntil(std::size_t total) {
    while (users_.size() < total) {
      auto user = std::make_unique<testing::User>();
      ASSERT_TRUE(user->open(server_->port(), "")) << "session " << users_.size();
      ASSERT_TRUE(user->waitFor("idle-session-ready", 20s)) << "session " << users_.size();
      users_.push_back(std::move(user));
    }
    ASSERT_EQ(server_->activeSessions(), total);
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::vector<std::unique_ptr<testing::User>> users_;
};

TEST_F(ServeThreads, ManyMoreIdleSessionsStartNoThread) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Enough sessions that every loop of both fixed sets, at most one per core each, has started.
  const std::size_t first = cores + 2;
  openUntil(first);
  std::this_thread::sleep_for(200ms);
  const std::size_t before = telvor::testing::threadCount();
  openUntil(first + 50);
  std::this_thread::sleep_for(200ms);
  const std::size_t after = telvor::testing::threadCount();
  // A thread of the shared pool may start meanwhile; a thread per session would be fifty.
  EXPECT_LE(after, before + 2) << before << " threads with " << first << " sessions";
  // The whole process (test and clients included) stays within the service's bound.
  EXPECT_LE(after, 4 * cores + 16);
}

}  // namespace
}  // namespace telvor::sshserver
