// The chat screen's frame cost: Update + View of a long transcript, and a large reply streamed
// with progressive markdown rendering.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "term/key.h"
#include "term/renderer.h"
#include "tui/app.h"

namespace {

using telvor::tui::Model;
using Clock = std::chrono::steady_clock;

// CPU time of this thread in milliseconds: frame costs without the noise of a shared machine.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

const char* kReply =
    "## Calibration\n\nThe **spectrometer** needs a *two-point* calibration after every lamp "
    "change. Run `calib --two-point` and compare against the reference:\n\n"
    "- wavelength drift below 0.2 nm\n- intensity within 3 %\n\n```\ncalib --two-point --lamp "
    "D2\n```\n";

Model readyModel(int width, int height, bool measured = false) {
  telvor::config::TelvorCliConfig cfg;
  cfg.ServerURL = "https://telvor.example";
  Model m = telvor::tui::NewModel(cfg, nullptr);
  if (measured) {
    // A light terminal that draws ambiguous-width characters wide and reports its own widths.
    telvor::term::TerminalTraits traits;
    traits.clusterWidth = [](std::string_view, int counted) { return counted; };
    traits.ambiguousWide = true;
    traits.background = telvor::style::Rgb{255, 255, 255};
    m.configure(traits);
  }
  m.Update(telvor::term::WindowSizeMsg{width, height});
  m.Update(telvor::tui::inputReadyMsg{});
  return m;
}

// One frame of a chat that holds 2,000 messages: a key press and the whole screen.
void BM_ChatFrame2000Messages(benchmark::State& state) {
  Model m = readyModel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       state.range(2) != 0);
  for (int i = 0; i < 1000; ++i) {
    m.viewport->addUserMessage("question number " + std::to_string(i));
    m.viewport->startAgent();
    m.viewport->appendToken(kReply);
    m.viewport->finishAgent();
  }
  const telvor::term::KeyMsg key{telvor::term::KeyType::Runes, "a", false, false};
  std::size_t bytes = 0;
  for (auto _ : state) {
    m.Update(key);
    const std::string screen = m.View();
    bytes += screen.size();
    benchmark::DoNotOptimize(screen.data());
  }
  state.counters["screen_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChatFrame2000Messages)
    ->ArgNames({"w", "h", "measured"})
    ->Args({80, 24, 0})
    ->Args({200, 60, 0})
    ->Args({80, 24, 1})
    ->Args({200, 60, 1})
    ->Unit(benchmark::kMillisecond);

// What reaches the terminal for one frame of that chat on the alternate screen: Update, View and
// the renderer's diff, for a typed key and its deletion (the input line changes), a streamed token
// (the reply's last line grows) and a scroll by three lines (every transcript row changes).
void BM_ChatScreen2000Messages(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  Model m = readyModel(width, height);
  for (int i = 0; i < 1000; ++i) {
    m.viewport->addUserMessage("question number " + std::to_string(i));
    m.viewport->startAgent();
    m.viewport->appendToken(kReply);
    m.viewport->finishAgent();
  }
  const int kind = static_cast<int>(state.range(2));
  if (kind == 1) {
    m.viewport->reply.streamMarkdown = false;
    m.viewport->startAgent();
  }
  telvor::term::Renderer r;
  r.setSize(width, height);
  (void)r.start();
  (void)r.enterAltScreen();
  (void)r.frame(m.View());
  const telvor::term::KeyMsg key{telvor::term::KeyType::Runes, "a", false, false};
  const telvor::term::KeyMsg backspace{telvor::term::KeyType::Backspace, "", false, false};
  const telvor::term::KeyMsg up{telvor::term::KeyType::ShiftUp, "", false, false};
  const telvor::term::KeyMsg down{telvor::term::KeyType::ShiftDown, "", false, false};
  std::size_t bytes = 0;
  long frames = 0;
  for (auto _ : state) {
    if (kind == 0) {
      m.Update(frames % 2 == 0 ? key : backspace);
    } else if (kind == 1) {
      m.viewport->appendToken(frames % 16 == 15 ? "\n" : " tok");
    } else {
      m.Update(frames % 2 == 0 ? up : down);
    }
    const std::string out = r.frame(m.View());
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChatScreen2000Messages)
    ->ArgNames({"w", "h", "typed0_token1_scroll2"})
    ->Args({80, 24, 0})
    ->Args({80, 24, 1})
    ->Args({80, 24, 2})
    ->Args({200, 60, 0})
    ->Args({200, 60, 1})
    ->Args({200, 60, 2})
    ->Unit(benchmark::kMillisecond);

// A 256 KB reply in 2 KB deltas, one every 20 ms of simulated time (the viewport's clock is
// stepped, so progressive rendering happens at its real rate of at most once per 100 ms). Each
// delta is one Update and one View. Reports the total CPU of the reply and its slowest frame.
void BM_StreamReply256K(benchmark::State& state) {
  std::string text;
  while (text.size() < 256 * 1024) text += kReply;
  text.resize(256 * 1024);
  double worstMs = 0, worstCpuMs = 0;
  double totalMs = 0, totalCpuMs = 0;
  for (auto _ : state) {
    Model m = readyModel(120, 40);
    m.reply.isStreaming = true;
    m.reply.streamCh = std::make_shared<telvor::api::EventQueue>(1);
    m.viewport->startAgent();
    Clock::time_point simulated = Clock::now();
    m.viewport->reply.now = [&simulated] { return simulated; };
    double worst = 0;
    const auto start = Clock::now();
    const double cpuStart = threadCpuMs();
    for (std::size_t off = 0; off < text.size(); off += 2048) {
      simulated += std::chrono::milliseconds(20);
      const auto frameStart = Clock::now();
      const double frameCpuStart = threadCpuMs();
      telvor::models::MessageDeltaEvent delta;
      delta.Content = text.substr(off, 2048);
      m.Update(telvor::tui::StreamEventMsg{delta, m.reply.streamCh});
      const std::string screen = m.View();
      benchmark::DoNotOptimize(screen.data());
      worst = std::max(
          worst, std::chrono::duration<double, std::milli>(Clock::now() - frameStart).count());
      worstCpuMs = std::max(worstCpuMs, threadCpuMs() - frameCpuStart);
    }
    const auto lastStart = Clock::now();
    const double lastCpuStart = threadCpuMs();
    m.Update(telvor::tui::StreamEventMsg{telvor::models::StopEvent{}, m.reply.streamCh});
    benchmark::DoNotOptimize(m.View());
    worst = std::max(worst,
                     std::chrono::duration<double, std::milli>(Clock::now() - lastStart).count());
    worstCpuMs = std::max(worstCpuMs, threadCpuMs() - lastCpuStart);
    totalCpuMs += threadCpuMs() - cpuStart;
    totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    worstMs = std::max(worstMs, worst);
  }
  state.counters["total_ms_per_reply"] = totalMs / static_cast<double>(state.iterations());
  state.counters["worst_frame_ms"] = worstMs;
  state.counters["cpu_ms_per_reply"] = totalCpuMs / static_cast<double>(state.iterations());
  state.counters["worst_frame_cpu_ms"] = worstCpuMs;
}
BENCHMARK(BM_StreamReply256K)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
