/*
 * Runs a Program away from the test's thread against an in-memory terminal and checks both ends:
 * which messages reach the model, and which bytes reach the output. Input goes in through feed(),
 * resize() or Send(); the recorded output is searched for escape sequences or replayed on a
 * virtual terminal to see the final screen. The model is filled by the program while the test
 * watches, so a test polls only its atomic counters during the run and reads its plain vectors
 * once the future is ready. The last test needs no second thread, because its terminal fails to
 * start.
 */
#include "term/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/work_pool.h"
#include "support/captured_output.h"
#include "support/threads.h"
#include "term/loop.h"
#include "term/vt.h"

namespace telvor::term {
namespace {

using namespace std::chrono_literals;

using Output = ::telvor::testing::CapturedOutput;

// The number tells the messages apart, so a test can check which ones arrived and in what order.
struct Ping {
  int n;
};
struct Boom {};

// A small model: records keys and messages, quits on "q", throws on Boom.
class Recorder : public Model {
 public:
  // Set before the program starts; Init() hands it over as the first command.
  Cmd initCmd;
  std::vector<std::string> keys;
  std::vector<WindowSizeMsg> sizes;
  std::vector<int> pings;
  // Atomic, as is pingCount, because tests poll them while the program is still running. The
  // vectors above have no such protection.
  std::atomic<int> views{0};
  std::atomic<int> pingCount{0};
  // Sees the messages Update() has not already answered: Boom throws and "q" returns Quit() before
  // this is reached.
  std::function<Cmd(const Msg&)> onMsg;

  Cmd Init() override { return initCmd; }
  Cmd Update(const Msg& msg) override {
    if (msg.is<Boom>()) throw std::runtime_error("boom");
    if (const auto* k = msg.msg_as<KeyMsg>()) {
      // Stored before the test for "q", so the quitting key is part of the final frame too.
      keys.push_back(k->string());
      if (k->string() == "q") return Quit();
    }
    if (const auto* s = msg.msg_as<WindowSizeMsg>()) sizes.push_back(*s);
    if (const auto* p = msg.msg_as<Ping>()) {
      // The entry is stored before the counter goes up, so a count of 5 means that five entries
      // are already in the vector.
      pings.push_back(p->n);
      ++pingCount;
    }
    if (onMsg) return onMsg(msg);
    return nullptr;
  }
  // Each key is written with a space before it: "ab", "up" and "q" give "keys: ab up q", and no
  // keys give just "keys:". The call count stands for the number of frames drawn in the stall and
  // frame cap tests.
  std::string View() override {
    ++views;
    std::string v = "keys:";
    for (const auto& k : keys) v += " " + k;
    return v + "\nlast line";
  }
};

// Runs the program on another thread; the future holds its result.
std::future<base::Status> start(Program& p) {
  // The lambda holds a reference, so the Program must outlive the run. Callers declare the future
  // after the Program: it is destroyed first, and the destructor of a std::async future waits for
  // run() to return.
  return std::async(std::launch::async, [&p] { return p.run(); });
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One more look after the limit, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

TEST(Program, ATerminalOfNoSizeStillGetsItsFirstSize) {
  Output out;
  StreamTerminal io(out.fn(), {0, 0});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  ASSERT_TRUE(waitFor([&] { return model.views.load() > 0; }));
  io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ASSERT_EQ(model.sizes.size(), 1u);
  EXPECT_EQ(model.sizes.front().width, 0);
  EXPECT_EQ(model.sizes.front().height, 0);
}

TEST(Program, KeysReachTheModelAndQuitRestoresTheTerminal) {
  Output out;
  StreamTerminal io(out.fn(), {40, 10});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  // Letters read together form one key, "ab". The arrow sequence stands between them and the "q"
  // below, so the three stay apart even if both feeds are read at once.
  io.feed("ab\x1b[A");
  io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(model.keys, (std::vector<std::string>{"ab", "up", "q"}));
  ASSERT_FALSE(model.sizes.empty());
  EXPECT_EQ(model.sizes.front().width, 40);
  EXPECT_EQ(model.sizes.front().height, 10);

  testing::VirtualTerminal vt(40, 10);
  // Replaying all the bytes from the start shows the screen as the user is left with it.
  vt.write(out.get());
  EXPECT_EQ(vt.lines()[0], "keys: ab up q");  // the final frame
  EXPECT_EQ(vt.lines()[1], "last line");
  EXPECT_FALSE(vt.cursorHidden());
  const auto bytes = out.get();
  EXPECT_NE(bytes.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(bytes.rfind("\x1b[?2004l"), std::string::npos);
}

TEST(Program, LoneEscapeArrivesAfterTheTimeout) {
  Output out;
  StreamTerminal io(out.fn(), {40, 10});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  io.feed("\x1b");
  // An ESC byte also begins longer sequences, so it counts as a key of its own only after a pause.
  // A "q" fed sooner could be read as part of the same sequence.
  std::this_thread::sleep_for(200ms);  // longer than the ESC time-out
  io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(model.keys, (std::vector<std::string>{"esc", "q"}));
}

TEST(Program, KillEndsAtOnceWithAnError) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  std::this_thread::sleep_for(20ms);
  p.kill();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<ProgramKilledError>());
  EXPECT_NE(out.get().rfind("\x1b[?25h"), std::string::npos);
}

TEST(Program, ExceptionInUpdateRestoresTheTerminal) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  Recorder model;
  Program p(model, io, ProgramOptions{.altScreen = true, .mouse = MouseMode::CellMotion});
  auto done = start(p);
  p.Send(Boom{});
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  auto result = done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("boom"), std::string::npos);
  const auto bytes = out.get();
  EXPECT_NE(bytes.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(bytes.find("\x1b[?1002h"), std::string::npos);
  // Cut from the last switch to the alternate screen, so the sequences found below were written
  // after it and do undo it.
  const auto tail = bytes.substr(bytes.rfind("\x1b[?1049h"));
  EXPECT_NE(tail.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?1002l"), std::string::npos);
  EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos);
}

TEST(Program, CommandsTicksBatchesAndSequences) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  Recorder model;
  // Four pings are sent without delay and Ping 2 after 30 ms; the null entry has to be skipped.
  // Only the Sequence promises an order, so the full set is compared sorted.
  model.initCmd = Batch({Send(Ping{1}), Tick(30ms, [](auto) -> Msg { return Ping{2}; }),
                         Sequence({Send(Ping{3}), Send(Ping{4}), Send(Ping{5})}), nullptr});
  Program p(model, io);
  auto done = start(p);
  ASSERT_TRUE(waitFor([&] { return model.pingCount.load() >= 5; }));
  p.quit();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // A sorted copy; model.pings keeps the order of arrival for the position checks below.
  auto pings = model.pings;
  std::sort(pings.begin(), pings.end());
  EXPECT_EQ(pings, (std::vector<int>{1, 2, 3, 4, 5}));
  // The sequence keeps its order.
  auto pos = [&](int v) { return std::find(model.pings.begin(), model.pings.end(), v); };
  EXPECT_LT(pos(3), pos(4));
  EXPECT_LT(pos(4), pos(5));
}

TEST(Program, LongRunningCommandsDoNotHoldTheQuit) {
  Output out;
  StreamTerminal io(out.fn(), {20, 5});
  Recorder model;
  // Shared: the commands run on the process's pool and may outlive this test's frame.
  auto stopSeen = std::make_shared<std::atomic<bool>>(false);
  model.initCmd = Batch({
      [](std::stop_token) -> Msg {  // ignores its stop token
        // Longer than the 2 s allowed for the end below, so a quit that waited for this command
        // would fail the test.
        std::this_thread::sleep_for(3s);
        return Ping{99};
      },
      [stopSeen](std::stop_token st) -> Msg {  // honours it
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        stopSeen->store(true);
        return Ping{98};
      },
  });
  Program p(model, io);
  auto done = start(p);
  std::this_thread::sleep_for(30ms);
  const auto t0 = std::chrono::steady_clock::now();
  io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The ended program's commands are told to stop, and what they report is dropped.
  EXPECT_TRUE(waitFor([&] { return stopSeen->load(); }));
  EXPECT_TRUE(model.pings.empty());
}

// Programs come and go (a service runs one per session): what they start must go with them. The
// process's pool of background commands and its loop threads are shared and of fixed sizes.
TEST(Program, NoThreadOutlivesItsProgram) {
  auto& pool = base::WorkPool::shared();
  // Shared threads may start while the programs run, and that is no leak. A new pool worker raises
  // both threadCount() and pool.started() by one, so the difference stays the same.
  const auto others = [&] {
    return telvor::testing::threadCount() - pool.started() - Loop::started();
  };
  const std::size_t before = others();
  for (int i = 0; i < 6; ++i) {
    Output out;
    StreamTerminal io(out.fn(), {20, 5});
    Recorder model;
    model.initCmd = Batch({
        [](std::stop_token) -> Msg {  // ignores its stop token, outlives the program by far
          std::this_thread::sleep_for(2s);
          return Ping{1};
        },
        Tick(1ms, [](auto) -> Msg { return Ping{2}; }),
        Tick(1h, [](auto) -> Msg { return Ping{3}; }),  // pending when the program ends
        [](std::stop_token) -> Msg {                    // waits without a thread, never answered
          return AwaitMsg{[](std::function<void(Msg)>) {}};
        },
    });
    Program p(model, io);
    auto done = start(p);
    ASSERT_TRUE(waitFor([&] { return model.pingCount.load() >= 1; }));
    p.Send(Ping{4});
    io.feed("q");
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    ASSERT_TRUE(done.get());
    // The thread of std::async itself ends just after its result is ready.
    EXPECT_TRUE(waitFor([&] { return others() == before; }, 1s))
        << "program " << i << ": " << others() << " threads besides the pool, " << before
        << " before";
  }
  EXPECT_LE(pool.started(), pool.size());
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1.
  EXPECT_LE(Loop::started(), std::max(1u, std::thread::hardware_concurrency()));
}

// A client that reads nothing holds no queue of frames: while its output is full the program does
// not even draw, and once there is room the latest screen goes out.
TEST(Program, AStalledOutputGetsTheLatestFrameOnceThereIsRoom) {
  Output out;
  StreamTerminal io(out.fn(), {60, 5});
  std::atomic<bool> room{true};
  std::mutex m;
  std::string taken;
  // Takes all the bytes or none; returning 0 says the output is full. The program calls it while
  // the test reads the result, hence the lock and the atomic flag.
  io.setWriteSome([&](std::string_view bytes) -> long {
    if (!room.load()) return 0;
    std::lock_guard lock(m);
    taken.append(bytes);
    return static_cast<long>(bytes.size());
  });
  const auto written = [&] {
    std::lock_guard lock(m);
    return taken;
  };
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  ASSERT_TRUE(waitFor([&] { return written().find("keys:") != std::string::npos; }));
  room = false;
  std::this_thread::sleep_for(50ms);  // whatever frame was on its way has met the full output
  const int viewsAtStall = model.views.load();
  // Fed one at a time with a pause, so that each letter arrives as its own key and the last frame
  // lists them separated by spaces.
  for (char c : std::string("abcdefghijklmnoprstu")) {  // no "q": it quits
    io.feed(std::string(1, c));
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // several frame intervals
  const int viewsWhileFull = model.views.load();
  // The search below starts here, so only bytes written after the stall can match.
  const std::size_t before = written().size();
  room = true;
  // Comes after the flag is set: woken earlier, the program could find the output still full and
  // go back to waiting.
  io.roomAgain();
  // "keys:" and 20 letters with their spaces take 5 + 40 = 45 cells, so the width of 60 does not
  // clip the line.
  const std::string last = "keys: a b c d e f g h i j k l m n o p r s t u";
  ASSERT_TRUE(waitFor([&] { return written().find(last, before) != std::string::npos; }))
      << written().substr(before);
  // One frame is drawn as the output fills up, none while it stays full, and the latest once
  // there is room.
  EXPECT_LE(viewsWhileFull - viewsAtStall, 1);
  EXPECT_LE(model.views.load(), viewsWhileFull + 1);
  io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
}

TEST(Program, ResizeReachesTheModelAndTheRenderer) {
  Output out;
  StreamTerminal io(out.fn(), {40, 5});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  io.resize({5, 2});
  ASSERT_TRUE(waitFor([&] { return out.get().find("keys:") != std::string::npos; }));
  io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  ASSERT_GE(model.sizes.size(), 2u);
  EXPECT_EQ(model.sizes.back().width, 5);
  EXPECT_EQ(model.sizes.back().height, 2);
  // The final frame is clipped to 5 cells.
  const auto bytes = out.get();
  // "keys:" fills the 5 cells exactly, so the line break follows it directly; a narrower line
  // would have an erase sequence in between. "keys: q" needs 7 cells and must not appear.
  EXPECT_NE(bytes.find("keys:\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("keys: q"), std::string::npos);
}

TEST(Program, FramesAreCappedWhileMessagesFlood) {
  Output out;
  StreamTerminal io(out.fn(), {40, 5});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) p.Send(Ping{i});
  ASSERT_TRUE(waitFor([&] { return model.pingCount.load() >= 20000; }));
  io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(model.pings.size(), 20000u);
  // At most 60 frames a second (plus the first and the final one).
  EXPECT_LE(model.views.load(), static_cast<int>(seconds * 60) + 3);
}

TEST(Program, SendFromManyThreads) {
  Output out;
  StreamTerminal io(out.fn(), {40, 5});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&p, t] {
      // The ranges do not overlap: thread 2 sends 2000 to 2999.
      for (int i = 0; i < 1000; ++i) p.Send(Ping{t * 1000 + i});
    });
  for (auto& s : senders) s.join();
  // Called after the joins, when all 4000 sends have returned. The count below requires that they
  // were handled before the program ended.
  p.quit();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(model.pings.size(), 4000u);
}

TEST(Program, AltScreenCommandsAndWindowSizeCmd) {
  Output out;
  StreamTerminal io(out.fn(), {30, 6});
  Recorder model;
  // Turns single keys into terminal commands. The test waits for the effect of one key before it
  // feeds the next: "a" and "w" read together would be the key "aw" and match nothing here.
  model.onMsg = [](const Msg& msg) -> Cmd {
    if (const auto* k = msg.msg_as<KeyMsg>()) {
      if (k->string() == "a") return Batch({EnterAltScreen(), EnableMouseCellMotion()});
      if (k->string() == "w") return WindowSizeCmd();
      if (k->string() == "x") return ExitAltScreen();
    }
    return nullptr;
  };
  Program p(model, io);
  auto done = start(p);
  io.feed("a");
  ASSERT_TRUE(waitFor([&] { return out.get().find("\x1b[?1049h") != std::string::npos; }));
  io.feed("w");
  ASSERT_TRUE(waitFor([&] { return out.get().find("keys: a w") != std::string::npos; }));
  io.feed("x");
  ASSERT_TRUE(waitFor([&] { return out.get().find("\x1b[?1049l") != std::string::npos; }));
  io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  // The size told at the start and the answer to WindowSizeCmd().
  EXPECT_GE(model.sizes.size(), 2u);
  testing::VirtualTerminal vt(30, 6);
  vt.write(out.get());
  EXPECT_FALSE(vt.alt());
  EXPECT_EQ(vt.lines()[0], "keys: a w x q");
  EXPECT_NE(out.get().find("\x1b[?1002h"), std::string::npos);
  EXPECT_NE(out.get().rfind("\x1b[?1002l"), std::string::npos);
}

TEST(Program, GarbageInputNeverReachesTheScreen) {
  Output out;
  StreamTerminal io(out.fn(), {40, 5});
  Recorder model;
  Program p(model, io);
  auto done = start(p);
  // A control sequence that is no key, two bytes that are invalid in UTF-8, a window title and a
  // mouse press. None of them may be recorded as a key, and the title text must not be echoed.
  io.feed("\x1b[999;999;999X\xff\xfe\x1b]0;title\x07\x1b[<0;1;1M");
  io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(model.keys, (std::vector<std::string>{"q"}));
  EXPECT_EQ(out.get().find("title"), std::string::npos);
}

TEST(Program, TerminalThatCannotStartIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LocalTerminal io(fds[0], fds[1]);  // a pipe is not a terminal
  Recorder model;
  Program p(model, io);
  // Called directly on the test's thread: the failed start makes run() return its error instead of
  // waiting for a quit.
  auto result = p.run();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("not a terminal"), std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace telvor::term
