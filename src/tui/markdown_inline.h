#pragma once
// Inline markdown content (text, emphasis, code, links, images) as styled runs, and the plain
// text of a node. Internal to the renderer (tui/markdown*.cpp).

#include <string>
#include <vector>

#include "tui/markdown_text.h"

namespace telvor::tui::md {

// The text of a node as it may be printed, and its address (which loses bidirectional controls
// as well).
std::string literalOf(cmark_node* node);
std::string urlOf(cmark_node* node);

// Appends the plain text of a node's inline content (alt text, link text comparison) to `out`.
void plainText(cmark_node* node, std::string& out);

// Appends the runs of the inline content under `parent`, starting from style `base`.
void collectInlines(cmark_node* parent, const TStyle& base, const MarkdownStyle& look,
                    std::vector<Run>& runs);

}  // namespace telvor::tui::md
