#pragma once
// The pieces the markdown renderer lays its lines out of: text styles written as SGR sequences,
// styled runs of inline text, and the line builder that switches styles only where they change.
// Internal to the renderer (tui/markdown*.cpp).

#include <string>
#include <string_view>

#include "base/text.h"
#include "style/color.h"
#include "style/width.h"
#include "tui/markdown.h"

struct cmark_node;

namespace telvor::tui::md {

using TStyle = MarkdownTextStyle;

inline constexpr TStyle kPlain{};

// What every part of one rendering shares: the colour profile, the look and how widths are
// measured.
struct Layout {
  style::ColorProfile profile;
  const MarkdownStyle& look;
  const style::ClusterWidth& drawn;
};

// Writes the SGR sequence of `s` under the colour profile; nothing for a plain style.
void appendSgr(std::string& out, const TStyle& s, style::ColorProfile profile);

inline bool isPlain(const TStyle& s, style::ColorProfile profile) {
  if (s.bold || s.italic || s.underline || s.strike) return false;
  return profile == style::ColorProfile::NoColor || (s.fg < 0 && s.bg < 0);
}

// Builds one styled line, switching styles only where they change.
class LineBuilder {
 public:
  explicit LineBuilder(style::ColorProfile profile) : profile_(profile) {}

  void add(std::string_view text, const TStyle& s) {
    if (text.empty()) return;
    const bool plain = isPlain(s, profile_);
    if (!(open_ && s == cur_) && !(plain && !open_)) {
      if (open_) line_ += "\x1b[0m";
      open_ = !plain;
      cur_ = s;
      if (open_) appendSgr(line_, s, profile_);
    }
    line_.append(text);
  }
  std::string take() {
    if (open_) line_ += "\x1b[0m";
    open_ = false;
    std::string out = std::move(line_);
    line_.clear();
    return out;
  }
  bool empty() const { return line_.empty(); }

 private:
  style::ColorProfile profile_;
  std::string line_;
  TStyle cur_;
  bool open_ = false;
};

// `text` in style `s`, closed again at its end.
std::string styled(std::string_view text, const TStyle& s, style::ColorProfile profile);

// `base` with the colours `over` sets and the attributes of both.
TStyle merge(TStyle base, const TStyle& over);

// a + b + c without temporaries (g++ 12 warns falsely on chained string additions).
std::string concat(std::string_view a, std::string_view b, std::string_view c = {});

// Inline content: styled runs of text; a run with `hardBreak` ends the line.
struct Run {
  std::string text;
  TStyle style;
  bool hardBreak = false;
  bool pad = false;  // the first and last characters are padding that sticks to the text
};

// Text that is safe to print: no controls, no escape sequences, valid UTF-8 (nothing for null).
std::string safeText(const char* text, const base::NeutralizeOptions& options);

}  // namespace telvor::tui::md
