// A program started without a thread waiting on it: it is told its end on its loop, after the
// terminal's modes were given back, with what run() would have returned, and the one told may
// drop the program there and then.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "support/captured_output.h"
#include "term/key.h"
#include "term/program.h"

namespace telvor::term {
namespace {

using namespace std::chrono_literals;

class QuitOnQ : public Model {
 public:
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = msg.msg_as<KeyMsg>(); k && k->string() == "q") return Quit();
    return nullptr;
  }
  std::string View() override { return "started-view"; }
};

using Screen = ::telvor::testing::CapturedOutput;

enum class End { Quit, Kill };

TEST(ProgramStart, TellsItsEndAfterTheRestoreAndMayBeDroppedThen) {
  for (const End end : {End::Quit, End::Kill}) {
    Screen screen;
    StreamTerminal io(screen.fn(), {30, 5});
    QuitOnQ model;
    auto program = std::make_unique<Program>(model, io, ProgramOptions{.altScreen = true});
    // Shared: the loop may still be leaving set_value when this iteration's locals go.
    auto told = std::make_shared<std::promise<std::pair<bool, bool>>>();  // success, killed
    std::string seenAtEnd;
    const auto started = program->start([&, told](base::Status result) {
      seenAtEnd = screen.get();
      // Dropped there and then, unless this thread may still be inside Kill().
      if (end == End::Quit) program.reset();
      told->set_value(
          {result.has_value(), !result.has_value() && result.error().is<ProgramKilledError>()});
    });
    ASSERT_TRUE(started) << started.error().message();
    // start() returned at once; the program draws on its loop meanwhile.
    for (int i = 0; i < 200 && screen.get().find("started-view") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(screen.get().find("started-view"), std::string::npos);
    if (end == End::Quit) {
      io.feed("q");
    } else {
      program->kill();
    }
    auto result = told->get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    const auto [ok, killed] = result.get();
    EXPECT_EQ(ok, end == End::Quit);
    EXPECT_EQ(killed, end == End::Kill);
    // The alternate screen was left before the end was told.
    EXPECT_NE(seenAtEnd.rfind("\x1b[?1049l"), std::string::npos) << seenAtEnd;
    EXPECT_EQ(program == nullptr, end == End::Quit);
  }
}

TEST(ProgramStart, AProgramStartsOnce) {
  Screen screen;
  StreamTerminal io(screen.fn(), {30, 5});
  QuitOnQ model;
  Program program(model, io);
  auto over = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(program.start([over](base::Status) { over->set_value(); }));
  const auto again = program.start([](base::Status) { ADD_FAILURE() << "told twice"; });
  EXPECT_FALSE(again);
  program.kill();
  EXPECT_EQ(over->get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace telvor::term
