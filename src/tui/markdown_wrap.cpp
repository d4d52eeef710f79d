#include "tui/markdown_wrap.h"

#include <string_view>

namespace telvor::tui::md {

namespace {

// A piece of a word: text without spaces, with the spaces that precede it.
struct Seg {
  std::string_view text;
  const TStyle* style;
  int width;
  int spaces;
  const TStyle* spaceStyle;
  bool hardBreak;
};

// The runs cut at their spaces; a run of spaces takes the style of the run it starts in.
std::vector<Seg> segmentsOf(const std::vector<Run>& runs, const style::ClusterWidth& drawn) {
  std::vector<Seg> segs;
  segs.reserve(runs.size() * 4);
  int pendingSpaces = 0;
  const TStyle* spaceStyle = &kPlain;
  for (const Run& r : runs) {
    if (r.hardBreak) {
      segs.push_back(Seg{{}, &r.style, 0, 0, &kPlain, true});
      pendingSpaces = 0;
      continue;
    }
    const std::string_view t(r.text);
    auto isSeparator = [&](std::size_t i) {
      return t[i] == ' ' && !(r.pad && (i == 0 || i + 1 == t.size()));
    };
    std::size_t pos = 0;
    while (pos < t.size()) {
      if (isSeparator(pos)) {
        if (pendingSpaces == 0) spaceStyle = &r.style;
        ++pendingSpaces;
        ++pos;
        continue;
      }
      std::size_t end = pos + 1;
      while (end < t.size() && !isSeparator(end)) ++end;
      const std::string_view word = t.substr(pos, end - pos);
      segs.push_back(
          Seg{word, &r.style, style::lineWidth(word, drawn), pendingSpaces, spaceStyle, false});
      pendingSpaces = 0;
      pos = end;
    }
  }
  return segs;
}

// Fills lines word by word.
class LineFiller {
 public:
  LineFiller(int width, style::ColorProfile profile, const style::ClusterWidth& drawn)
      : width_(width), drawn_(drawn), line_(profile) {}

  std::vector<std::string> fill(const std::vector<Seg>& segs) {
    std::size_t i = 0;
    while (i < segs.size()) {
      if (segs[i].hardBreak) {
        flush();
        ++i;
        continue;
      }
      // A word: this segment and the ones glued to it.
      std::size_t j = i + 1;
      int wordW = segs[i].width;
      while (j < segs.size() && !segs[j].hardBreak && segs[j].spaces == 0) {
        wordW += segs[j].width;
        ++j;
      }
      addWord(segs, i, j, wordW);
      i = j;
    }
    if (lineStarted_ || !line_.empty() || lines_.empty()) flush();
    return std::move(lines_);
  }

 private:
  void flush() {
    lines_.push_back(line_.take());
    lineW_ = 0;
    lineStarted_ = false;
  }

  // Segments [from, to) make one word `wordW` cells wide.
  void addWord(const std::vector<Seg>& segs, std::size_t from, std::size_t to, int wordW) {
    int spaces = lineStarted_ ? segs[from].spaces : 0;
    if (width_ > 0 && lineStarted_ && lineW_ + spaces + wordW > width_) {
      flush();
      spaces = 0;
    }
    if (spaces > 0) {
      line_.add(std::string(static_cast<std::size_t>(spaces), ' '), *segs[from].spaceStyle);
      lineW_ += spaces;
    }
    for (std::size_t k = from; k < to; ++k) addSegment(segs[k]);
    lineStarted_ = true;
  }

  void addSegment(const Seg& s) {
    if (width_ <= 0 || lineW_ + s.width <= width_) {
      line_.add(s.text, *s.style);
      lineW_ += s.width;
      return;
    }
    // Too wide for a line of its own: split between clusters.
    style::forEachCluster(s.text, [&](std::string_view cluster, int counted) {
      const int w = style::drawnWidth(drawn_, cluster, counted);
      if (w > 0 && lineW_ + w > width_ && lineW_ > 0) flush();
      line_.add(cluster, *s.style);
      if (w > 0) lineW_ += w;
      return true;
    });
  }

  int width_;
  const style::ClusterWidth& drawn_;
  LineBuilder line_;
  std::vector<std::string> lines_;
  int lineW_ = 0;
  bool lineStarted_ = false;
};

}  // namespace

std::vector<std::string> wrapRuns(const std::vector<Run>& runs, int width,
                                  style::ColorProfile profile, const style::ClusterWidth& drawn) {
  return LineFiller(width, profile, drawn).fill(segmentsOf(runs, drawn));
}

}  // namespace telvor::tui::md
