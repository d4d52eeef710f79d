#include "tui/markdown_text.h"

#include <charconv>
#include <cstring>

namespace telvor::tui::md {

void appendSgr(std::string& out, const TStyle& s, style::ColorProfile profile) {
  char buf[64];
  char* p = buf;
  auto param = [&](std::string_view v) {
    if (p != buf) *p++ = ';';
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  auto number = [&](int v) { p = std::to_chars(p, buf + sizeof buf, v).ptr; };
  if (s.bold) param("1");
  if (s.italic) param("3");
  if (s.underline) param("4");
  if (s.strike) param("9");
  if (profile != style::ColorProfile::NoColor) {
    if (s.fg >= 0) {
      param("38;5;");
      number(s.fg);
    }
    if (s.bg >= 0) {
      param("48;5;");
      number(s.bg);
    }
  }
  if (p == buf) return;
  out += "\x1b[";
  out.append(buf, static_cast<std::size_t>(p - buf));
  out += 'm';
}

std::string styled(std::string_view text, const TStyle& s, style::ColorProfile profile) {
  LineBuilder b(profile);
  b.add(text, s);
  return b.take();
}

TStyle merge(TStyle base, const TStyle& over) {
  if (over.fg >= 0) base.fg = over.fg;
  if (over.bg >= 0) base.bg = over.bg;
  base.bold = base.bold || over.bold;
  base.italic = base.italic || over.italic;
  base.underline = base.underline || over.underline;
  base.strike = base.strike || over.strike;
  return base;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a);
  out.append(b);
  out.append(c);
  return out;
}

// The answer's own text keeps its bidirectional controls (right-to-left writing uses them); an
// address never has a use for them (they are not allowed in one) and loses them, so that what
// it shows is where it leads: which of the two is the caller's options.
std::string safeText(const char* text, const base::NeutralizeOptions& options) {
  if (text == nullptr) return {};
  const std::string_view t(text);
  bool clean = true;
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || b >= 0x80) {
      clean = false;
      break;
    }
  }
  if (clean) return std::string(t);
  return base::neutralizeControls(t, options);
}

}  // namespace telvor::tui::md
