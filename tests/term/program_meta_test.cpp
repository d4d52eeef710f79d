// A program asks the terminal for escape-prefixed Meta (xterm's Alt+key would otherwise arrive as
// a Latin-1 letter) before it takes the screen, and gives the user's setting back before it
// leaves, on every way out.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/captured_output.h"
#include "term/key.h"
#include "term/program.h"

namespace telvor::term {
namespace {

using namespace std::chrono_literals;

using Output = ::telvor::testing::CapturedOutput;

struct Boom {};

// Records its keys; quits on "q", throws on Boom.
class KeyModel : public Model {
 public:
  std::vector<std::string> keys;
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override {
    if (msg.is<Boom>()) throw std::runtime_error("boom");
    if (const auto* k = msg.msg_as<KeyMsg>()) {
      keys.push_back(k->string());
      if (k->string() == "q") return Quit();
    }
    return nullptr;
  }
  std::string View() override { return "view"; }
};

// The requests come first, before the alternate screen; the restore comes after the last frame
// and before the alternate screen is left.
void expectMetaAskedAndRestored(const std::string& bytes) {
  const auto ask = bytes.find(kEscapePrefixedMeta);
  const auto enter = bytes.find("\x1b[?1049h");
  const auto frame = bytes.rfind("view");
  const auto restore = bytes.rfind(kRestoreMetaKeys);
  const auto leave = bytes.rfind("\x1b[?1049l");
  ASSERT_NE(ask, std::string::npos);
  ASSERT_NE(enter, std::string::npos);
  ASSERT_NE(restore, std::string::npos);
  ASSERT_NE(leave, std::string::npos);
  EXPECT_EQ(ask, 0u);
  EXPECT_LT(ask, enter);
  if (frame != std::string::npos) {
    EXPECT_LT(frame, restore);
  }
  EXPECT_LT(restore, leave);
  EXPECT_EQ(bytes.find(kRestoreMetaKeys), restore);  // restored once
}

TEST(ProgramMeta, AskedAtStartAndRestoredOnQuit) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  KeyModel model;
  Program p(model, io, ProgramOptions{.altScreen = true, .mouse = MouseMode::CellMotion});
  auto done = std::async(std::launch::async, [&p] { return p.run(); });
  // What xterm sends for Alt+B, Alt+F and Alt+Backspace once asked.
  io.feed(
      "\x1b"
      "b");
  std::this_thread::sleep_for(100ms);
  io.feed("\x1b\x7f");
  std::this_thread::sleep_for(100ms);
  io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(model.keys, (std::vector<std::string>{"alt+b", "alt+backspace", "q"}));
  expectMetaAskedAndRestored(out.get());
}

TEST(ProgramMeta, RestoredWhenUpdateThrows) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  KeyModel model;
  Program p(model, io, ProgramOptions{.altScreen = true});
  auto done = std::async(std::launch::async, [&p] { return p.run(); });
  std::this_thread::sleep_for(50ms);
  p.Send(Boom{});
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get().has_value());
  expectMetaAskedAndRestored(out.get());
}

}  // namespace
}  // namespace telvor::term
