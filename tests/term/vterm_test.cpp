// The renderer's bytes played on libvterm, a real terminal state machine, while the renderer
// measures some text differently from it: emoji sequences (👍🏽, a ZWJ family, ⚠️ and
// ✔️ with their presentation selector) by this library's own count, and, with a width function
// that disagrees on purpose, every emoji as one cell where libvterm draws two. Whatever a line is
// measured as, it may lose cells towards its own right edge, but every other row shows exactly
// its own line, and a row that did not change keeps what it showed. libvterm moves a wide
// character that meets the right edge to the next row even with autowrap off, so this also
// checks the renderer's care for such terminals.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "style/width.h"
#include "term/renderer.h"
#include "term/vterm.h"

namespace telvor::term {
namespace {

using testing::VTerm;

// The cells libvterm gives a cluster drawn alone.
int drawnByVTerm(std::string_view cluster) {
  VTerm scratch(40, 1);
  scratch.write(cluster);
  return scratch.cursorColumn();
}

// Whether the renderer, measuring with `counted`, agrees with libvterm on every cluster of `line`.
bool agrees(std::string_view line, const style::ClusterWidth& counted) {
  bool same = true;
  style::forEachCluster(line, [&](std::string_view cluster, int cells) {
    if (cells < 0) return true;
    const int mine = style::lineWidth(cluster, counted);
    same = mine == drawnByVTerm(cluster);
    return same;
  });
  return same;
}

// How the line looks on a row of its own, drawn by libvterm with autowrap off.
std::string aloneOnARow(std::string_view line, int width) {
  VTerm alone(width, 8);
  alone.write("\x1b[?7l");
  alone.write(line);
  return alone.row(0);
}

int cellsOf(std::string_view text) {
  VTerm wide(200, 1);
  wide.write(text);
  return wide.cursorColumn();
}

// Every emoji (a cluster starting at U+1F000 or above) one cell: libvterm draws them two wide.
int emojiAsOneCell(std::string_view cluster, int counted) {
  const auto lead = static_cast<unsigned char>(cluster[0]);
  if (lead == 0xF0 && cluster.size() >= 2 && static_cast<unsigned char>(cluster[1]) >= 0x9F)
    return 1;
  return counted;
}

constexpr int kWidth = 24;
constexpr int kHeight = 8;

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < kWidth; ++i) r += "─";
  return r;
}();

struct Frame {
  const char* what;
  std::vector<std::string> lines;
  std::string garbage;  // written to the terminal behind the renderer's back, before the frame
  bool repaint = false;
};

std::vector<Frame> frames() {
  const std::string status = "\x1b[2mserver · Default\x1b[0m   \x1b[2mCtrl+D to quit\x1b[0m";
  std::vector<std::string> base = {
      "\x1b[1mheader\x1b[0m",
      "👍 thumbs up",
      std::string(22, 'x') + "👍",
      "a 👍🏽 b 👨‍👩‍👧 c ⚠️ d ✔️ e",
      kRule,
      "❯ hello",
      kRule,
      status,
  };
  std::vector<Frame> out;
  out.push_back({"first frame", base, "", false});
  auto f = base;
  f[2] = std::string(21, 'y') + "👍👍";
  f[5] = "❯ hello w";
  out.push_back({"an emoji line grows past the edge", f, "", false});
  f[3] = "👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧👨‍👩‍👧 family";
  out.push_back({"a family line far wider than counted", f, "", false});
  f[5] = "❯ hello wo";
  out.push_back({"only the input line changes", f, "", false});
  f[1] = "│ 👍🏽 │ ok │";
  f[2] = "│ ⚠️ │ warn │";
  f[3] = "│ ✔️ │ \x1b[32mdone\x1b[0m │";
  out.push_back({"a table with emoji cells", f, "", false});
  const auto table = f;
  out.push_back({"a shorter view", {f[0], f[1], f[2], f[3], f[4]}, "", false});
  out.push_back(
      {"a repaint over garbage", table, "\x1b[3;1Hgarbage all over\x1b[8;20Hzz\r\n\n", true});
  f = table;
  f[7] = "🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂🙂";
  out.push_back({"the last row full of emoji", f, "", false});
  return out;
}

struct Mode {
  const char* name;
  bool alt;
  style::ClusterWidth counted;
};

class RendererOnVTerm : public ::testing::TestWithParam<int> {};

TEST_P(RendererOnVTerm, AMisMeasuredLineNeverMovesAnother) {
  const Mode modes[] = {
      {"alternate screen, this library's widths", true, {}},
      {"alternate screen, emoji counted as one cell", true, emojiAsOneCell},
      {"inline, this library's widths", false, {}},
      {"inline, emoji counted as one cell", false, emojiAsOneCell},
  };
  const Mode& mode = modes[GetParam()];
  VTerm vt(kWidth, kHeight);
  Renderer r;
  r.setSize(kWidth, kHeight);
  r.setClusterWidth(mode.counted);
  vt.write(r.start());
  if (mode.alt) vt.write(r.enterAltScreen());

  std::vector<std::string> before = vt.rows();
  std::vector<std::string> previous;  // the previous frame's lines
  int misMeasured = 0;
  for (const Frame& frame : frames()) {
    SCOPED_TRACE(std::string(mode.name) + ": " + frame.what);
    if (!frame.garbage.empty()) vt.write(frame.garbage);
    if (frame.repaint) r.repaint();
    std::string view;
    for (std::size_t i = 0; i < frame.lines.size(); ++i) view += (i ? "\n" : "") + frame.lines[i];
    vt.write(r.frame(view));
    const std::vector<std::string> now = vt.rows();
    for (int row = 0; row < kHeight; ++row) {
      const auto i = static_cast<std::size_t>(row);
      if (i >= frame.lines.size()) {
        EXPECT_EQ(now[i], "") << "row " << row;
        continue;
      }
      const std::string& line = frame.lines[i];
      const std::string plain = style::stripAnsi(line);
      if (agrees(plain, mode.counted)) {
        std::string expected = style::truncate(plain, kWidth);
        while (!expected.empty() && expected.back() == ' ') expected.pop_back();
        EXPECT_EQ(now[i], expected) << "row " << row;
      } else {
        ++misMeasured;
        // The start of its own line as drawn alone: it may lose cells towards the right edge
        // (where it might spill, the renderer ends it early), never more than half of them.
        const std::string alone = aloneOnARow(plain, kWidth);
        EXPECT_EQ(alone.rfind(now[i], 0), 0u) << "row " << row << ": " << now[i];
        EXPECT_GE(2 * cellsOf(now[i]), cellsOf(alone)) << "row " << row << ": " << now[i];
      }
      // A line that stayed the same shows the same, mis-measured or not.
      if (!frame.repaint && i < previous.size() && previous[i] == line) {
        EXPECT_EQ(now[i], before[i]) << "row " << row;
      }
    }
    before = now;
    previous = frame.lines;
  }
  EXPECT_GT(misMeasured, 5);  // the table really holds lines the renderer mis-measures

  // Quitting gives autowrap back: a long line wraps again.
  vt.write(r.finish());
  vt.write("\x1b[H" + std::string(kWidth + 6, 'z'));
  EXPECT_EQ(vt.row(0), std::string(kWidth, 'z'));
  EXPECT_EQ(vt.row(1).substr(0, 6), std::string(6, 'z'));
}

INSTANTIATE_TEST_SUITE_P(Modes, RendererOnVTerm, ::testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace telvor::term
