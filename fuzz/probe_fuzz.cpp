// libFuzzer target: the start-up probe of the terminal never crashes, only ever takes bytes out
// of the input (what it passes on is the input less whole replies, in order), reads the same
// however the bytes are split across reads, and after the batch's last reply passes everything
// on unchanged. The widths it derives stay within what a cluster's bytes allow.
//
// The input is a list of split points followed by the bytes: the first byte says how many split
// bytes follow (its low four bits), each one the length of the next read (0: one byte), and
// whether the wait ends (expire) after the first read (bit 4).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "style/width.h"
#include "term/probe.h"

namespace {

using telvor::term::TerminalProbe;

struct Run {
  std::string passed;
  bool complete = false;
};

Run feedAll(std::string_view bytes, const std::vector<std::size_t>& reads, bool expireEarly) {
  TerminalProbe probe;
  probe.queries({80, 24}, true);
  Run run;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < bytes.size(); ++i) {
    const std::size_t n = i < reads.size() && reads[i] > 0 ? reads[i] : 1;
    const auto fed = probe.feed(bytes.substr(pos, n));
    if (fed.complete && run.complete) std::abort();  // the batch completes once
    run.complete = run.complete || fed.complete;
    if (run.complete != probe.complete()) std::abort();
    run.passed += fed.input;
    pos += std::min(n, bytes.size() - pos);
    if (i == 0 && expireEarly) probe.expire();
  }
  run.passed += probe.flush();
  // The widths derived from whatever was measured.
  const auto traits = probe.traits();
  if (traits.clusterWidth) {
    telvor::style::forEachCluster(bytes, [&](std::string_view cluster, int cells) {
      if (cells < 0 || cluster.size() < 2) return true;
      const int drawn = telvor::style::lineWidth(cluster, traits.clusterWidth);
      if (drawn < 0 || drawn > static_cast<int>(cluster.size())) std::abort();
      return true;
    });
  }
  return run;
}

// Whether `part` is `whole` with some bytes left out.
bool isSubsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t splitCount = data[0] % 16;
  const bool expireEarly = (data[0] & 0x10) != 0;
  if (splitCount + 1 > size) splitCount = size - 1;
  const std::vector<std::size_t> reads(data + 1, data + 1 + splitCount);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + splitCount),
                               size - 1 - splitCount);

  const Run whole = feedAll(bytes, {bytes.size()}, false);
  if (!isSubsequence(whole.passed, bytes)) std::abort();
  if (bytes.find('\x1b') == std::string_view::npos && whole.passed != bytes) std::abort();

  const Run split = feedAll(bytes, reads, false);
  if (split.passed != whole.passed || split.complete != whole.complete) std::abort();

  // Ending the wait changes what is measured, never what passes.
  const Run expired = feedAll(bytes, reads, expireEarly);
  if (expired.passed != whole.passed) std::abort();
  return 0;
}
