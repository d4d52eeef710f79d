#pragma once
// Tables drawn with box-drawing lines: columns shrunk and cells wrapped to fit the width.
// Internal to the renderer (tui/markdown*.cpp).

#include <string>
#include <vector>

#include "tui/markdown_text.h"

namespace telvor::tui::md {

// The lines of table node `table`, at most `width` cells wide where the columns can shrink
// that far (no limit when width <= 0); nothing for a table without columns.
std::vector<std::string> tableLines(cmark_node* table, int width, const Layout& layout);

}  // namespace telvor::tui::md
