// The terminal runtime's hot paths:
// - a frame (View + diff + write) of a 200x60 screen showing the end of a 5,000-line transcript
//   (target <= 2 ms; an unchanged frame writes nothing);
// - a 1 MB bracketed paste decoded and applied to a TextInput, screen updated once (<= 50 ms);
// - a key typed and deleted again in the middle of a full input line (the chat's 10,000
//   characters) of accents, flags and emoji sequences, each followed by a View.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "style/style.h"
#include "style/width.h"
#include "term/key.h"
#include "term/renderer.h"
#include "term/textinput.h"

namespace {

using namespace telvor;

// A chat-like screen: the transcript is rebuilt from its entries on every View (as the chat's
// viewport does), and the bottom lines are shown above a rule, an input line and a status bar.
struct Transcript {
  std::vector<std::string> entries;  // pre-rendered, several lines each
  std::string streaming;             // the reply being streamed
  int width = 200, height = 60;

  Transcript() {
    const style::Style accent = style::Style().foreground("#6c8ebf").bold();
    for (int i = 0; i < 1000; ++i) {
      std::string e = accent.render("◉") + " Reply " + std::to_string(i) + ": the \x1b[1mbilling\x1b[0m service";
      for (int l = 0; l < 4; ++l)
        e += "\n  line " + std::to_string(l) + " of an answer with enough words to look like prose, "
             "wrapped earlier by the markdown renderer at the transcript width";
      entries.push_back(std::move(e));
    }
  }

  std::string View() const {
    std::string all;
    std::size_t total = streaming.size();
    for (const auto& e : entries) total += e.size() + 1;
    all.reserve(total);
    for (const auto& e : entries) {
      all += e;
      all += '\n';
    }
    all += streaming;
    std::vector<std::string_view> lines = style::splitLines(all);
    const int h = height - 4;
    const std::size_t start = lines.size() > static_cast<std::size_t>(h) ? lines.size() - h : 0;
    std::string v;
    for (std::size_t i = start; i < lines.size(); ++i) {
      v.append(lines[i]);
      v += '\n';
    }
    std::string rule;
    for (int i = 0; i < width; ++i) rule += "─";
    v += rule + "\n❯ message\n" + rule + "\nhttps://telvor.example.com · Default   Ctrl+D to quit";
    return v;
  }
};

void BM_FrameChanged(benchmark::State& state) {
  Transcript t;
  term::Renderer r;
  r.setSize(t.width, t.height);
  std::size_t written = 0;
  int token = 0;
  for (auto _ : state) {
    t.streaming += " tok" + std::to_string(token++ % 10);  // a streamed token changes the bottom
    if (t.streaming.size() > 150) t.streaming.clear();
    const std::string bytes = r.frame(t.View());
    written += bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(written) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FrameChanged)->Unit(benchmark::kMillisecond);

void BM_FrameUnchanged(benchmark::State& state) {
  Transcript t;
  term::Renderer r;
  r.setSize(t.width, t.height);
  (void)r.frame(t.View());
  std::size_t written = 0;
  for (auto _ : state) {
    const std::string bytes = r.frame(t.View());
    written += bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  if (written != 0) state.SkipWithError("an unchanged frame wrote bytes");
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(written));
}
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMillisecond);

void BM_Paste1MB(benchmark::State& state) {
  std::string paste = "\x1b[200~";
  const std::string line = "pasted text with words and ünïcödé, 日本語 too\r\n";
  while (paste.size() < (1u << 20)) paste += line;
  paste += "\x1b[201~";
  for (auto _ : state) {
    term::KeyDecoder decoder;
    term::TextInput input;
    input.width = 196;
    input.focus();
    std::vector<term::Msg> msgs;
    // Arrives in 64 KB reads, as the program's input loop reads it.
    for (std::size_t i = 0; i < paste.size(); i += 65536)
      decoder.feed(std::string_view(paste).substr(i, 65536), msgs);
    for (const auto& m : msgs) input.Update(m);
    std::string view = input.View();  // the screen is updated once
    benchmark::DoNotOptimize(view);
    if (msgs.size() != 1) state.SkipWithError("the paste was not one message");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * paste.size()));
}
BENCHMARK(BM_Paste1MB)->Unit(benchmark::kMillisecond);

void BM_EditFullInputLine(benchmark::State& state) {
  const std::string pieces[] = {"e\u0301", "👍🏽", "🇩🇪", "👨‍👩‍👧", "⚠️", "日", "word ", "ab"};
  std::string value;
  for (std::size_t i = 0; value.size() < 30000; ++i) value += pieces[i % std::size(pieces)];
  term::TextInput input;
  input.charLimit = 10000;
  input.width = 196;
  input.focus();
  input.setValue(value);
  input.setCursor(5000);
  term::KeyMsg typed;
  typed.runes = "x";
  term::KeyMsg backspace;
  backspace.type = term::KeyType::Backspace;
  for (auto _ : state) {
    input.Update(typed);
    benchmark::DoNotOptimize(input.View());
    input.Update(backspace);
    benchmark::DoNotOptimize(input.View());
  }
  if (input.length() > 10000) state.SkipWithError("the limit was not kept");
}
BENCHMARK(BM_EditFullInputLine)->Unit(benchmark::kMicrosecond);

void BM_LineWidthAscii(benchmark::State& state) {
  const std::string line(200, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(style::lineWidth(line));
}
BENCHMARK(BM_LineWidthAscii);

}  // namespace
