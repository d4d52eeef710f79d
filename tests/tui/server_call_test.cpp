/*
 * Checks how serverCall turns a client call into a command that yields one message, and how
 * callAndForget runs a call whose result nobody reads. The first tests run the command directly
 * against a fake client. The in-flight test uses a real client and a silent server, and ends the
 * call through the stop token handed to the command.
 */
#include "tui/server_call.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake.h"
#include "support/fake_client_api.h"
#include "tui/app.h"

namespace telvor::tui {
namespace {

using namespace std::chrono_literals;

// Gives serverCall no report function: the call's result, value or error, becomes the Agents field
// of the message named as the template argument.
term::Cmd listAgents(ClientPtr client) {
  return serverCall<AgentsLoadedMsg>(
      std::move(client),
      [](const api::ClientAPI& c, const base::Context& ctx) { return c.ListAgents(ctx); });
}

TEST(ServerCall, OneMessageCarriesTheValueOrTheError) {
  auto fake = std::make_shared<testing::FakeClientAPI>();
  fake->agents = std::vector<models::AgentSummary>{{7, "Seven", "", false, true}};
  const term::Msg ok = term::runCommand(listAgents(fake));
  ASSERT_TRUE(ok.is<AgentsLoadedMsg>());
  const auto& agents = ok.msg_as<AgentsLoadedMsg>()->Agents;
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ(agents->front().Name, "Seven");

  // The command is built anew for each case, while the fake is shared, so setting its agents field
  // decides what the next ListAgents returns.
  fake->agents = base::fail(base::newError("HTTP 503: down"));
  const term::Msg failed = term::runCommand(listAgents(fake));
  ASSERT_TRUE(failed.is<AgentsLoadedMsg>());
  ASSERT_FALSE(failed.msg_as<AgentsLoadedMsg>()->Agents.has_value());
  EXPECT_EQ(failed.msg_as<AgentsLoadedMsg>()->Agents.error().message(), "HTTP 503: down");

  // A null client still produces the usual message, with "not connected" as its error, so a
  // receiver has one place to look for failures.
  const term::Msg offline = term::runCommand(listAgents(nullptr));
  ASSERT_TRUE(offline.is<AgentsLoadedMsg>());
  ASSERT_FALSE(offline.msg_as<AgentsLoadedMsg>()->Agents.has_value());
  EXPECT_EQ(offline.msg_as<AgentsLoadedMsg>()->Agents.error().message(), "not connected");
}

// The call's context ends with the call, and what the report makes of the result is the message.
TEST(ServerCall, TheCallsContextEndsWithIt) {
  auto fake = std::make_shared<testing::FakeClientAPI>();
  std::optional<base::Context> seen;
  const term::Cmd cmd = serverCall(
      fake,
      [&](const api::ClientAPI&, const base::Context& ctx) -> base::Result<int> {
        // The copy outlives the call and still reports the cancellation below, so it shares its
        // state with the context the call was given.
        seen = ctx;
        EXPECT_FALSE(ctx.cancelled());
        return 41;
      },
      [](base::Result<int> r) { return r ? *r + 1 : -1; });
  // This stop token has no source and can never be triggered, so the cancellation seen afterwards
  // comes from the end of the call. The report turns 41 into 42, and that int is the message.
  const term::Msg msg = cmd(std::stop_token{});
  ASSERT_TRUE(msg.is<int>());
  EXPECT_EQ(*msg.msg_as<int>(), 42);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->cancelled());
}

class ServerCallInFlight : public testing::ServerTest {};

// A program that ends stops its calls: a server that never answers does not hold the command.
TEST_F(ServerCallInFlight, TheEndOfTheProgramStopsIt) {
  server.addRoute(testing::silentRoute("GET", "/*"));
  const term::Cmd cmd =
      listAgents(api::NewClient(config::TelvorCliConfig{server.url(), "pat", 0, {}}));
  std::stop_source programLife;
  // The task holds cmd by reference. That works because cmd is declared before pending, and the
  // future from std::async waits for its task when destroyed.
  auto pending = std::async(std::launch::async,
                            [&cmd, token = programLife.get_token()] { return cmd(token); });
  // Still pending after 300 ms: the call is really waiting on the server when the stop arrives.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  programLife.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The 5 s wait only keeps a hang from blocking the test; the promise being checked is an end
  // within 2 s of the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  const term::Msg msg = pending.get();
  ASSERT_TRUE(msg.is<AgentsLoadedMsg>());
  EXPECT_FALSE(msg.msg_as<AgentsLoadedMsg>()->Agents.has_value());
}

// A call made for its effect runs on the pool, not on the caller's thread, and nothing waits.
TEST(ServerCall, CallAndForgetRunsOnThePool) {
  auto fake = std::make_shared<testing::FakeClientAPI>();
  std::promise<std::thread::id> ranOn;
  callAndForget(fake, [&ranOn](const api::ClientAPI& c) {
    // The stop is sent before the promise is set, so once the future is ready the fake has already
    // been called.
    c.StopChatSession(base::Context::background(), "s-1");
    ranOn.set_value(std::this_thread::get_id());
  });
  auto future = ranOn.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_TRUE(fake->waitFor(fake->stopped, 1));
  EXPECT_EQ(fake->stopped[0], "s-1");
}

}  // namespace
}  // namespace telvor::tui
