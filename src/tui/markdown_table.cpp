/*
 * Lays out a parsed table as finished terminal lines in three passes that must run in this order.
 * The first turns each cell into styled runs and records, per column, the full width and the
 * widest cluster; the second narrows columns until the sum fits; the third wraps cells to those
 * widths and draws them between borders. Widths are measured with the layout's `drawn` rule
 * throughout, so the sizes chosen and the padding added agree.
 */
#include "tui/markdown_table.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdint>

#include "tui/markdown_inline.h"
#include "tui/markdown_wrap.h"

namespace telvor::tui::md {

namespace {

// `cells` is sized to the table's column count even when the source row is shorter, so drawing can
// index it by column.
struct Row {
  std::vector<std::vector<Run>> cells;
  bool header = false;
};

// The rows of a table with the widths its columns ask for.
struct Cells {
  std::vector<Row> rows;
  std::vector<int> natural;  // each column's widest cell, unwrapped
  // The widest cluster of each column: no wrapping makes a column narrower than that.
  std::vector<int> unbreakable;
};

// The cell widths of `runs` (in `drawn` cells) added to `width`, the widest cluster to `widest`.
void measure(const std::vector<Run>& runs, const style::ClusterWidth& drawn, int& width,
             int& widest) {
  for (const auto& run : runs) {
    // Clusters without a positive width add nothing, and returning true keeps the walk going to
    // the end of the run.
    style::forEachCluster(run.text, [&](std::string_view cluster, int counted) {
      const int cells = style::drawnWidth(drawn, cluster, counted);
      if (cells > 0) {
        width += cells;
        widest = std::max(widest, cells);
      }
      return true;
    });
  }
}

Cells readCells(cmark_node* table, std::size_t cols, const Layout& layout) {
  // Starting at 1 gives a column whose cells are all empty one cell of width.
  Cells out{{}, std::vector<int>(cols, 1), std::vector<int>(cols, 1)};
  for (cmark_node* r = cmark_node_first_child(table); r; r = cmark_node_next(r)) {
    Row row;
    row.header = cmark_gfm_extensions_get_table_row_is_header(r) != 0;
    row.cells.resize(cols);
    std::size_t c = 0;
    for (cmark_node* cell = cmark_node_first_child(r); cell && c < cols;
         cell = cmark_node_next(cell), ++c) {
      auto& runs = row.cells[c];
      collectInlines(cell, row.header ? TStyle{-1, -1, true} : kPlain, layout.look, runs);
      // `w` restarts for each cell, while the widest cluster builds up over the whole column.
      int w = 0;
      measure(runs, layout.drawn, w, out.unbreakable[c]);
      out.natural[c] = std::max(out.natural[c], w);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Shrinks the widest columns until the table fits, none below three cells or its widest
// cluster.
std::vector<int> fitWidths(const Cells& cells, int width) {
  std::vector<int> widths = cells.natural;
  if (width <= 0) return widths;
  // Each column costs two padding spaces and the bar after it, plus one bar opening the line: 2
  // columns take 7 cells.
  const int chrome = 3 * static_cast<int>(widths.size()) + 1;
  int total = 0;
  for (int w : widths) total += w;
  // Takes one cell per pass. Natural widths 10 and 4 with a limit of 14 start at 14 + 7 = 21; the
  // first column drops to 4, then, winning the tie, to 3, giving 3 + 4 + 7 = 14.
  while (total + chrome > width) {
    // The first of the widest columns that can still give up a cell.
    int* widest = nullptr;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (widths[c] <= std::max(3, cells.unbreakable[c])) continue;
      if (widest == nullptr || widths[c] > *widest) widest = &widths[c];
    }
    // Every column is at its floor, so the table stays wider than `width`.
    if (widest == nullptr) break;
    --*widest;
    --total;
  }
  return widths;
}

// Good for one draw() call, which moves the lines out. It keeps references to the layout and its
// box glyphs, and a pointer to the alignments, so these must outlive it.
class TableDrawing {
 public:
  TableDrawing(const Layout& layout, std::vector<int> widths, const uint8_t* aligns)
      : layout_(layout),
        box_(layout.look.table),
        widths_(std::move(widths)),
        aligns_(aligns),
        bar_(styled(box_.vertical, layout.look.tableBorder, layout.profile)) {}

  std::vector<std::string> draw(const std::vector<Row>& rows) {
    out_.push_back(border(box_.topLeft, box_.topMid, box_.topRight));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      row(rows[r]);
      // A header with no rows below it gets no separator, as the bottom border follows directly.
      if (rows[r].header && r + 1 < rows.size())
        out_.push_back(border(box_.midLeft, box_.midMid, box_.midRight));
    }
    out_.push_back(border(box_.bottomLeft, box_.bottomMid, box_.bottomRight));
    return std::move(out_);
  }

 private:
  std::string border(const std::string& left, const std::string& mid, const std::string& right) {
    std::string s = left;
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      if (c > 0) s += mid;
      // The extra 2 matches the spaces appendCell puts around the content, keeping junctions above
      // the bars.
      for (int k = 0; k < widths_[c] + 2; ++k) s += box_.horizontal;
    }
    s += right;
    return styled(s, layout_.look.tableBorder, layout_.profile);
  }

  // The lines of one row: every cell wrapped to its column, as tall as the tallest.
  void row(const Row& row) {
    const std::size_t cols = widths_.size();
    std::vector<std::vector<std::string>> cellLines(cols);
    std::size_t height = 1;
    for (std::size_t c = 0; c < cols; ++c) {
      const auto& runs = row.cells[c];
      cellLines[c] = runs.empty() ? std::vector<std::string>{""}
                                  : wrapRuns(runs, widths_[c], layout_.profile, layout_.drawn);
      height = std::max(height, cellLines[c].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      std::string line = bar_;
      for (std::size_t c = 0; c < cols; ++c) {
        const auto& lines = cellLines[c];
        // A cell with fewer lines than the row is filled with blanks, so its bars continue down.
        appendCell(line, h < lines.size() ? lines[h] : std::string(), c);
      }
      out_.push_back(std::move(line));
    }
  }

  void appendCell(std::string& line, const std::string& cell, std::size_t c) const {
    // Clamped at 0 because a negative gap would become a huge count in the casts below.
    const int gap = std::max(0, widths_[c] - style::lineWidth(cell, layout_.drawn));
    const uint8_t align = aligns_ ? aligns_[c] : 0;
    int left = 0;
    if (align == 'r') left = gap;
    // An odd gap leaves the spare cell on the right: a gap of 5 splits into 2 and 3. Other
    // alignment values, or no alignments, keep the text at the left.
    if (align == 'c') left = gap / 2;
    line += ' ';
    line.append(static_cast<std::size_t>(left), ' ');
    line += cell;
    line.append(static_cast<std::size_t>(gap - left), ' ');
    line += ' ';
    line += bar_;
  }

  const Layout& layout_;
  const MarkdownStyle::Box& box_;
  std::vector<int> widths_;
  const uint8_t* aligns_;
  // Initialised from `box_`, so it has to stay declared after it.
  std::string bar_;
  std::vector<std::string> out_;
};

}  // namespace

std::vector<std::string> tableLines(cmark_node* table, int width, const Layout& layout) {
  const int cols = cmark_gfm_extensions_get_table_columns(table);
  if (cols <= 0) return {};
  const Cells cells = readCells(table, static_cast<std::size_t>(cols), layout);
  std::vector<int> widths = fitWidths(cells, width);
  return TableDrawing(layout, std::move(widths), cmark_gfm_extensions_get_table_alignments(table))
      .draw(cells.rows);
}

}  // namespace telvor::tui::md
