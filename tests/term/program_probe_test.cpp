// A program that probes its terminal at start-up: played on libvterm, which answers the queries
// through the program's own input, and on a terminal that answers nothing, whose answers then
// come late (or never).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "style/width.h"
#include "term/program.h"
#include "term/vterm.h"

namespace telvor::term {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the program tells it, in order: "configure", "init", "size", and each key.
class Recorder : public Model {
 public:
  std::mutex m;
  std::vector<std::string> events;
  TerminalTraits traits;
  std::atomic<bool> started{false};

  void configure(const TerminalTraits& t) override {
    std::lock_guard lock(m);
    traits = t;
    events.push_back("configure");
  }
  Cmd Init() override {
    {
      std::lock_guard lock(m);
      events.push_back("init");
    }
    started = true;
    return nullptr;
  }
  Cmd Update(const Msg& msg) override {
    std::lock_guard lock(m);
    if (msg.is<WindowSizeMsg>()) events.push_back("size");
    if (const auto* k = msg.msg_as<KeyMsg>()) {
      events.push_back(k->string());
      if (k->string() == "q") return Quit();
    }
    return nullptr;
  }
  std::string View() override { return "ready"; }

  std::vector<std::string> keys() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e != "configure" && e != "init" && e != "size") out.push_back(e);
    return out;
  }
};

// Ends a program still running when a test gives up early, before its future waits for it.
struct KillOnExit {
  Program& p;
  ~KillOnExit() { p.kill(); }
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// libvterm as the terminal: the program's bytes go in, its answers come back as input.
struct VTermLink {
  std::mutex m;
  testing::VTerm vt{60, 12};
  std::unique_ptr<StreamTerminal> io;
  std::string written;

  VTermLink() {
    io = std::make_unique<StreamTerminal>(
        [this](std::string_view bytes) {
          std::string answers;
          {
            std::lock_guard lock(m);
            written.append(bytes);
            vt.write(bytes);
            answers = vt.takeOutput();
          }
          io->feed(answers);
          return true;
        },
        WindowSize{60, 12});
  }
  std::vector<std::string> rows() {
    std::lock_guard lock(m);
    return vt.rows();
  }
};

TEST(ProgramProbe, TheModelStartsWithTheTerminalsWidthsAndKeysTypedMeanwhileFollowInOrder) {
  VTermLink link;
  // Typed before the program even started: they wait in the input behind nothing.
  link.io->feed("hi");
  Recorder model;
  ProgramOptions options{.altScreen = true};
  options.probeTerminal = true;
  options.probeTimeout = 10s;  // libvterm answers: the time-out must not be what ends the wait
  Program p(model, *link.io, options);
  const auto begun = Clock::now();
  auto done = std::async(std::launch::async, [&] { return p.run(); });
  const KillOnExit guard{p};
  ASSERT_TRUE(waitFor([&] { return model.started.load(); }));
  EXPECT_LT(Clock::now() - begun, 5s);
  link.io->feed("!");
  ASSERT_TRUE(waitFor([&] { return model.keys().size() >= 2; }));
  EXPECT_TRUE(waitFor([&] { return link.rows()[0] == "ready"; }));
  // Nothing of the probe is left on the screen: the frame alone.
  const auto rows = link.rows();
  for (std::size_t r = 1; r < rows.size(); ++r) EXPECT_EQ(rows[r], "") << "row " << r;

  link.io->feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  {
    std::lock_guard lock(model.m);
    EXPECT_EQ(model.events,
              (std::vector<std::string>{"configure", "init", "size", "hi", "!", "q"}));
  }
  // libvterm draws the emoji sequences one code point at a time, VS16 as its base.
  for (const auto& [cluster, cells] : std::vector<std::pair<std::string, int>>{
           {"👍🏽", 4}, {"👩‍💻", 4}, {"⚠️", 1}, {"─", 1}, {"🙂", 2}}) {
    EXPECT_EQ(style::lineWidth(cluster, model.traits.clusterWidth), cells) << cluster;
  }
  // The queries were written on the alternate screen, before the first frame.
  std::lock_guard lock(link.m);
  const std::size_t alt = link.written.find("\x1b[?1049h");
  const std::size_t query = link.written.find("\x1b[6n");
  const std::size_t frame = link.written.find("ready");
  EXPECT_LT(alt, query);
  EXPECT_LT(query, frame);
}

TEST(ProgramProbe, AnExplicitWidthFunctionWins) {
  VTermLink link;
  Recorder model;
  ProgramOptions options;
  options.probeTerminal = true;
  options.cellWidth = [](std::string_view, int) { return 1; };
  Program p(model, *link.io, options);
  auto done = std::async(std::launch::async, [&] { return p.run(); });
  const KillOnExit guard{p};
  ASSERT_TRUE(waitFor([&] { return model.started.load(); }));
  link.io->feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(model.traits.clusterWidth);
  EXPECT_EQ(model.traits.clusterWidth("👍🏽", 2), 1);
}

// Collects what the program writes and answers nothing.
struct Silent {
  std::mutex m;
  std::string bytes;
  StreamTerminal io{[this](std::string_view b) {
                      std::lock_guard lock(m);
                      bytes.append(b);
                      return true;
                    },
                    WindowSize{80, 24}};
};

TEST(ProgramProbe, ASilentTerminalCostsTheTimeOutAndItsLateAnswersNeverBecomeKeys) {
  Silent t;
  Recorder model;
  ProgramOptions options;
  options.probeTerminal = true;
  options.probeTimeout = 100ms;
  Program p(model, t.io, options);
  auto done = std::async(std::launch::async, [&] { return p.run(); });
  const KillOnExit guard{p};
  ASSERT_TRUE(waitFor([&] { return model.started.load(); }));
  EXPECT_FALSE(model.traits.clusterWidth);
  EXPECT_FALSE(model.traits.background);

  // The answers arrive after the time-out: a cursor report split by a slow link (longer apart
  // than the Esc time-out), one that reads like Shift+F3, the background; typed keys between.
  std::this_thread::sleep_for(50ms);
  t.io.feed("\x1b[24;");
  std::this_thread::sleep_for(200ms);
  t.io.feed("3Rx\x1b[1;2R\x1b]11;rgb:ffff/ffff/ffff\x1b\\y");
  t.io.feed("\x1b");
  std::this_thread::sleep_for(200ms);  // a lone Esc is still the Esc key meanwhile
  // What was typed between the answers arrives as one text, as if they had never been there.
  ASSERT_TRUE(waitFor([&] { return model.keys().size() >= 2; }));
  EXPECT_EQ(model.keys(), (std::vector<std::string>{"xy", "esc"}));

  // With DA1's answer the batch is over: the same bytes are a key again (Shift+F3).
  std::vector<Msg> decoded;
  KeyDecoder().feed("\x1b[1;2R", decoded);
  ASSERT_EQ(decoded.size(), 1u);
  const std::string shiftF3 = decoded[0].msg_as<KeyMsg>()->string();
  t.io.feed("\x1b[?62;22c\x1b[1;2R");
  ASSERT_TRUE(waitFor([&] { return model.keys().size() >= 3; }));
  t.io.feed("q");
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(model.keys(), (std::vector<std::string>{"xy", "esc", shiftF3, "q"}));
  EXPECT_FALSE(model.traits.background);  // measured no later than the time-out
}

TEST(ProgramProbe, AnEndOfInputOrAKillDuringTheProbeEndsTheWait) {
  {
    Silent t;
    Recorder model;
    ProgramOptions options;
    options.probeTerminal = true;
    options.probeTimeout = 60s;
    Program p(model, t.io, options);
    auto done = std::async(std::launch::async, [&] { return p.run(); });
    const KillOnExit guard{p};
    std::this_thread::sleep_for(20ms);
    t.io.closeInput();
    EXPECT_TRUE(waitFor([&] { return model.started.load(); }));
    p.quit();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  {
    Silent t;
    Recorder model;
    ProgramOptions options;
    options.probeTerminal = true;
    options.probeTimeout = 60s;
    Program p(model, t.io, options);
    auto done = std::async(std::launch::async, [&] { return p.run(); });
    const KillOnExit guard{p};
    std::this_thread::sleep_for(20ms);
    p.kill();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ProgramKilledError>());
    EXPECT_FALSE(model.started.load());
    std::lock_guard lock(t.m);
    EXPECT_NE(t.bytes.rfind("\x1b[?25h"), std::string::npos);  // the terminal given back
  }
}

// A program waiting for its terminal's answers holds no loop thread: with one such program on
// every loop the process may have, a further program (which shares a loop with one of them)
// takes its keys and ends at once, and each waiting one starts when its terminal answers.
TEST(ProgramProbe, AWaitForTheTerminalHoldsUpNoOtherProgramOfItsLoop) {
  struct Waiting {
    Silent t;
    Recorder model;
    std::unique_ptr<Program> program;
    std::future<base::Status> done;
    ~Waiting() {
      if (program) program->kill();
    }
  };
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<Waiting>> waiting;
  for (unsigned i = 0; i < loops; ++i) {
    auto& w = *waiting.emplace_back(std::make_unique<Waiting>());
    ProgramOptions options;
    options.probeTerminal = true;
    options.probeTimeout = 60s;
    w.program = std::make_unique<Program>(w.model, w.t.io, options);
    w.done = std::async(std::launch::async, [&w] { return w.program->run(); });
    // Its queries are out, so it is on its loop before the next one picks one.
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(w.t.m);
      return w.t.bytes.find("\x1b[c") != std::string::npos;
    }));
  }

  Silent t;
  Recorder model;
  Program p(model, t.io);
  auto done = std::async(std::launch::async, [&] { return p.run(); });
  const KillOnExit guard{p};
  t.io.feed("a");
  ASSERT_TRUE(waitFor([&] { return model.keys().size() >= 1; }, 2s));
  t.io.feed("q");
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(model.keys(), (std::vector<std::string>{"a", "q"}));

  for (auto& w : waiting) EXPECT_FALSE(w->model.started.load());
  for (auto& w : waiting) w->t.io.feed("\x1b[?62;22c");
  for (auto& w : waiting) {
    ASSERT_TRUE(waitFor([&] { return w->model.started.load(); }));
    w->t.io.feed("q");
    ASSERT_EQ(w->done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(w->done.get().has_value());
    w->program.reset();
  }
}

}  // namespace
}  // namespace telvor::term
