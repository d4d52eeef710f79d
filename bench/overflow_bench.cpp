// The truncating writer fed the way `ask` feeds it: many small deltas of a long answer.
//
// Truncated: the first 50000 bytes go to the output, everything to the temporary file (in
// $TMPDIR). Pass-through: no limit, every piece printed and flushed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "overflow/writer.h"

namespace {

// A private $TMPDIR, emptied after every run so that kept files do not pile up.
class ScratchTmp {
 public:
  ScratchTmp() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "telvor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScratchTmp() {
    std::filesystem::remove_all(dir_);
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      std::filesystem::remove(entry);
  }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

void run(benchmark::State& state, int64_t limit) {
  ScratchTmp tmp;
  const std::size_t pieceSize = static_cast<std::size_t>(state.range(0));
  const std::size_t totalBytes = 16u << 20;
  const std::string piece(pieceSize, 'x');
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    telvor::overflow::Writer w;
    w.Limit = limit;
    w.Out = sink;
    w.ErrOut = sink;
    for (std::size_t sent = 0; sent < totalBytes; sent += pieceSize) w.Write(piece);
    w.Finish();
    state.PauseTiming();
    tmp.clear();
    state.ResumeTiming();
  }
  std::fclose(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes));
}

void BM_WriterTruncated(benchmark::State& state) { run(state, 50000); }
void BM_WriterPassThrough(benchmark::State& state) { run(state, 0); }

BENCHMARK(BM_WriterTruncated)->Arg(4)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterPassThrough)->Arg(4)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
