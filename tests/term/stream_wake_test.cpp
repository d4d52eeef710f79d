// A stream terminal without descriptors (as each SSH session's is): the program is woken by the
// terminal itself for input, for a resize and for room in a full output, and misses none of them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "term/key.h"
#include "term/program.h"

namespace telvor::term {
namespace {

using namespace std::chrono_literals;

// Shows the keys it got and the last size; quits on "q".
class EchoModel : public Model {
 public:
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = msg.msg_as<KeyMsg>()) {
      if (k->string() == "q") return Quit();
      keys += k->string();
    }
    if (const auto* s = msg.msg_as<WindowSizeMsg>()) width = s->width;
    return nullptr;
  }
  std::string View() override {
    return "keys[" + keys + "] width[" + std::to_string(width) + "]" + std::string(2000, '.');
  }
  std::string keys;
  int width = 0;
};

// An output that takes only what its room allows, as a session's full queue does; room comes
// back when the test says so.
struct SlowOutput {
  std::mutex m;
  std::string bytes;
  std::size_t room = 0;
  long take(std::string_view b) {
    std::lock_guard lock(m);
    const std::size_t n = std::min(room, b.size());
    bytes.append(b.substr(0, n));
    room -= n;
    return static_cast<long>(n);
  }
  void give(std::size_t n) {
    std::lock_guard lock(m);
    room += n;
  }
  std::string get() {
    std::lock_guard lock(m);
    return bytes;
  }
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(StreamWake, InputResizeAndRoomReachAProgramWithoutDescriptors) {
  SlowOutput out;
  StreamTerminal io([](std::string_view) { return true; }, {40, 10}, /*descriptors=*/false);
  io.setWriteSome([&](std::string_view b) { return out.take(b); });
  EXPECT_EQ(io.inputFd(), -1);
  EXPECT_EQ(io.eventFd(), -1);
  EXPECT_EQ(io.writeReadyFd(), -1);
  io.feed("ab");  // before the start: kept for the program

  EchoModel model;
  Program program(model, io);
  auto over = std::make_shared<std::promise<bool>>();
  ASSERT_TRUE(program.start([over](base::Status r) { over->set_value(r.has_value()); }));
  // Nothing goes out without room, and the program does not spin meanwhile: room, then the
  // terminal's word, brings the frame.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(out.get(), "");
  out.give(1 << 20);
  io.roomAgain();
  ASSERT_TRUE(eventually([&] { return out.get().find("keys[ab] width[40]") != std::string::npos; }))
      << out.get();

  io.feed("c");
  io.resize({60, 10});
  ASSERT_TRUE(eventually([&] {
    return out.get().find("keys[abc] width[60]") != std::string::npos;
  })) << out.get();

  io.feed("q");
  auto done = over->get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace telvor::term
