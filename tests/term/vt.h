/*
 * Replays terminal output into a grid of cells so that a test can read back the resulting text,
 * cursor and modes. Input is split into escape sequences, carriage returns, line feeds and
 * grapheme clusters, and each changes the cursor or the grid at once. Two grids share one cursor
 * and one scroll count, and a flag picks which of them drawing and reading use.
 */
#pragma once
// A tiny terminal emulator for tests: enough of xterm to check what the renderer's bytes do to
// a screen (cursor moves and positions, erases, printable text, autowrap, alternate screen).
// Styles are ignored.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "style/width.h"

namespace telvor::term::testing {

class VirtualTerminal {
 public:
  VirtualTerminal(int width, int height) : w_(width), h_(height) {
    clear(main_);
    clear(alt_);
  }

  // Nothing of an unfinished sequence is kept between calls, so each escape sequence and cluster
  // must arrive whole in one call.
  void write(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const char c = bytes[i];
      if (c == '\x1b') {
        const std::size_t n = style::escapeLength(bytes, i);
        escape(bytes.substr(i, n));
        i += n;
        continue;
      }
      if (c == '\r') {
        x_ = 0;
        ++i;
        continue;
      }
      if (c == '\n') {
        // The column stays as it is; only a carriage return before or after it brings the text
        // back to the left edge.
        lineFeed();
        ++i;
        continue;
      }
      // One grapheme cluster.
      int cells = 0;
      const std::size_t n = style::detail::nextCluster(bytes, i, cells);
      put(std::string(bytes.substr(i, n)), cells);
      i += n;
    }
  }

  // The screen's lines with trailing blanks removed.
  std::vector<std::string> lines() const {
    // There is one entry per screen row, blank rows included as empty strings. Written spaces at a
    // row's end are trimmed just like cells never drawn.
    std::vector<std::string> out;
    for (const auto& row : screen()) {
      std::string line;
      for (const auto& cell : row) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  int cursorX() const { return x_; }
  int cursorY() const { return y_; }
  bool alt() const { return alt_on_; }
  bool cursorHidden() const { return hidden_; }
  bool autowrap() const { return autowrap_; }
  int scrolled() const { return scrolled_; }

 private:
  using Grid = std::vector<std::vector<std::string>>;
  Grid& screen() { return alt_on_ ? alt_ : main_; }
  const Grid& screen() const { return alt_on_ ? alt_ : main_; }
  void clear(Grid& g) {
    g.assign(static_cast<std::size_t>(h_),
             std::vector<std::string>(static_cast<std::size_t>(w_), " "));
  }

  // On the bottom row the top line is dropped for good and a blank one added, so the grid keeps
  // its height and the cursor its row.
  void lineFeed() {
    if (y_ == h_ - 1) {
      auto& g = screen();
      g.erase(g.begin());
      g.emplace_back(static_cast<std::size_t>(w_), " ");
      ++scrolled_;
    } else {
      ++y_;
    }
  }

  void put(const std::string& cluster, int cells) {
    if (cells <= 0) return;
    // A full row leaves x_ equal to w_, and the wrap waits for the next cluster: at width 10, the
    // tenth letter stays put and the eleventh starts a new row.
    if (x_ + cells > w_) {
      if (!autowrap_) {  // the last cells are overwritten
        x_ = std::max(0, w_ - cells);
      } else {
        x_ = 0;
        lineFeed();
      }
    }
    // Taken only after the wrap, since a scroll moves the rows.
    auto& row = screen()[static_cast<std::size_t>(y_)];
    row[static_cast<std::size_t>(x_)] = cluster;
    // The other cells of a wide cluster hold empty strings, so joining a row yields the cluster
    // once with no extra blanks.
    for (int k = 1; k < cells; ++k) row[static_cast<std::size_t>(x_ + k)] = "";
    x_ += cells;
    if (x_ > w_) x_ = w_;
  }

  void escape(std::string_view seq) {
    if (seq.size() < 3 || seq[1] != '[') return;
    const char f = seq.back();
    std::string params(seq.substr(2, seq.size() - 3));
    auto num = [&](int def) { return params.empty() ? def : std::atoi(params.c_str()); };
    auto& g = screen();
    // With a wrap pending, x_ is one past the row, so erasing starts at the last cell instead.
    const int col = x_ >= w_ ? w_ - 1 : x_;
    switch (f) {
      case 'A':
        y_ = std::max(0, y_ - num(1));
        break;
      case 'B':
        y_ = std::min(h_ - 1, y_ + num(1));
        break;
      case 'H': {
        const std::size_t semi = params.find(';');
        const int row = params.empty() || semi == 0 ? 1 : std::atoi(params.c_str());
        const int column = semi == std::string::npos ? 1 : std::atoi(params.c_str() + semi + 1);
        // Positions count from 1 and are clamped to the screen: "5" gives row 4, column 0 here,
        // and ";3" gives row 0, column 2.
        y_ = std::clamp(row, 1, h_) - 1;
        x_ = std::clamp(column, 1, w_) - 1;
        break;
      }
      case 'K':
        for (int k = col; k < w_; ++k)
          g[static_cast<std::size_t>(y_)][static_cast<std::size_t>(k)] = " ";
        break;
      case 'J':
        if (params == "2") {
          clear(g);
        } else {
          for (int k = col; k < w_; ++k)
            g[static_cast<std::size_t>(y_)][static_cast<std::size_t>(k)] = " ";
          for (int r = y_ + 1; r < h_; ++r)
            g[static_cast<std::size_t>(r)].assign(static_cast<std::size_t>(w_), " ");
        }
        break;
      case 'h':
      case 'l':
        if (params == "?1049") {
          // Entering twice must not overwrite the saved cursor, nor leaving twice restore it
          // again.
          if (f == 'h' && !alt_on_) {
            saved_ = {x_, y_};
            alt_on_ = true;
            clear(alt_);
          } else if (f == 'l' && alt_on_) {
            alt_on_ = false;
            x_ = saved_.first;
            y_ = saved_.second;
          }
        }
        if (params == "?25") hidden_ = f == 'l';
        if (params == "?7") autowrap_ = f == 'h';
        break;
      default:
        break;
    }
  }

  int w_, h_;
  int x_ = 0, y_ = 0;
  Grid main_, alt_;
  bool alt_on_ = false;
  bool hidden_ = false;
  bool autowrap_ = true;
  int scrolled_ = 0;
  std::pair<int, int> saved_{0, 0};
};

}  // namespace telvor::term::testing
