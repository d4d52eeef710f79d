#include "tui/markdown_inline.h"

#include <cmark-gfm.h>

#include <utility>

// The extension's node type is exported by the library but not declared in its headers.
extern "C" {
extern cmark_node_type CMARK_NODE_STRIKETHROUGH;
}

namespace telvor::tui::md {

std::string literalOf(cmark_node* node) {
  return safeText(cmark_node_get_literal(node), base::kLaidOutAnswerLine);
}

std::string urlOf(cmark_node* node) {
  return safeText(cmark_node_get_url(node), base::kLaidOutLine);
}

// Inline content is walked with cmark's iterator rather than by recursion: emphasis and images
// nest as deep as the text is long, and one call per level would run out of stack.

void plainText(cmark_node* node, std::string& out) {
  cmark_iter* it = cmark_iter_new(node);
  for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
    cmark_node* c = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || c == node) continue;
    const auto t = cmark_node_get_type(c);
    if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_HTML_INLINE) {
      out += literalOf(c);
    } else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
      out += ' ';
    }
  }
  cmark_iter_free(it);
}

namespace {

// One walk over the inline content of a node.
class InlineWalk {
 public:
  InlineWalk(const TStyle& base, const MarkdownStyle& look, std::vector<Run>& runs)
      : base_(base), look_(look), runs_(runs) {}

  void run(cmark_node* parent) {
    cmark_iter* it = cmark_iter_new(parent);
    for (auto ev = cmark_iter_next(it); ev != CMARK_EVENT_DONE; ev = cmark_iter_next(it)) {
      cmark_node* n = cmark_iter_get_node(it);
      if (n == parent) continue;
      if (ev == CMARK_EVENT_EXIT) {
        leave(n);
      } else if (!enter(n)) {
        cmark_iter_reset(it, n, CMARK_EVENT_EXIT);
      }
    }
    cmark_iter_free(it);
  }

 private:
  // An inline container entered so far, with its style and the runs that follow it.
  struct Open {
    cmark_node* node;
    TStyle style;
    std::vector<Run> after;
  };

  const TStyle& cur() const { return open_.empty() ? base_ : open_.back().style; }

  void push(cmark_node* n, const TStyle& over) { open_.push_back(Open{n, merge(cur(), over), {}}); }

  void leave(cmark_node* n) {
    if (open_.empty() || open_.back().node != n) return;
    for (auto& r : open_.back().after) runs_.push_back(std::move(r));
    open_.pop_back();
  }

  // Adds what `n` starts; false when its content is done with it and is to be skipped.
  bool enter(cmark_node* n) {
    const auto t = cmark_node_get_type(n);
    switch (t) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        runs_.push_back(Run{literalOf(n), cur()});
        return true;
      case CMARK_NODE_SOFTBREAK:
        runs_.push_back(Run{" ", cur()});
        return true;
      case CMARK_NODE_LINEBREAK:
        runs_.push_back(Run{"", cur(), true});
        return true;
      case CMARK_NODE_CODE:
        code(n);
        return true;
      case CMARK_NODE_EMPH:
        push(n, TStyle{-1, -1, false, true});
        return true;
      case CMARK_NODE_STRONG:
        push(n, TStyle{-1, -1, true});
        return true;
      case CMARK_NODE_LINK:
        return link(n);
      case CMARK_NODE_IMAGE:
        image(n);
        return false;
      default:
        push(n, t == CMARK_NODE_STRIKETHROUGH ? TStyle{-1, -1, false, false, false, true} : kPlain);
        return true;
    }
  }

  // Padded into a chip where it has a background; plain text has no padding.
  void code(cmark_node* n) {
    if (style::colorProfile() == style::ColorProfile::NoColor) {
      runs_.push_back(Run{literalOf(n), cur()});
    } else {
      runs_.push_back(Run{concat(" ", literalOf(n), " "), merge(cur(), look_.code), false, true});
    }
  }

  bool link(cmark_node* n) {
    const std::string url = urlOf(n);
    std::string text;
    plainText(n, text);
    // An address written as its own text is shown once, as the address.
    const std::string written = safeText(cmark_node_get_url(n), base::kLaidOutAnswerLine);
    if (text == written || concat("mailto:", text) == written) {
      runs_.push_back(Run{url, merge(cur(), look_.linkURL)});
      return false;
    }
    Open open{n, merge(cur(), look_.linkText), {}};
    if (!url.empty() && url[0] != '#') {
      open.after.push_back(Run{" ", cur()});
      open.after.push_back(Run{url, merge(cur(), look_.linkURL)});
    }
    open_.push_back(std::move(open));
    return true;
  }

  void image(cmark_node* n) {
    std::string alt;
    plainText(n, alt);
    runs_.push_back(Run{concat("Image: ", alt, look_.imageArrow), merge(cur(), look_.imageText)});
    const std::string url = urlOf(n);
    if (!url.empty()) {
      runs_.push_back(Run{" ", cur()});
      runs_.push_back(Run{url, merge(cur(), look_.imageURL)});
    }
  }

  const TStyle& base_;
  const MarkdownStyle& look_;
  std::vector<Run>& runs_;
  std::vector<Open> open_;
};

}  // namespace

void collectInlines(cmark_node* parent, const TStyle& base, const MarkdownStyle& look,
                    std::vector<Run>& runs) {
  InlineWalk(base, look, runs).run(parent);
}

}  // namespace telvor::tui::md
