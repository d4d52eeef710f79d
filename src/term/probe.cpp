#include "term/probe.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "style/width.h"
#include "term/ambiguous_width.h"

namespace telvor::term {

namespace {

constexpr char kEsc = '\x1b';
// Longer than any reply asked for; a longer "reply" is something else.
constexpr std::size_t kMaxReply = 96;
// No probe is wider than this, whatever the terminal makes of it: the family has five code
// points, and none is drawn wider than two cells (xterm's -cjk_width draws the joiners too).
constexpr int kWidestProbe = 10;
// Narrower screens are not probed: a probe must never meet the right edge, where terminals
// differ in where they leave the cursor.
constexpr int kNarrowest = kWidestProbe + 2;

struct Probe {
  ClusterClass cls;
  std::string_view text;
};
// The plain emoji first: how wide one emoji is tells how the sequences would be drawn if the
// terminal took them apart.
constexpr Probe kProbes[] = {
    {ClusterClass::Emoji, "👍"},
    {ClusterClass::ModifierSequence, "👍🏽"},
    {ClusterClass::ZwjSequence, "👨‍👩‍👧"},
    {ClusterClass::Flag, "🇩🇪"},
    {ClusterClass::Vs16Sequence, "⚠️"},
    {ClusterClass::Ambiguous, "─"},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isEmojiCodePoint(utf8proc_int32_t cp) {
  switch (utf8proc_get_property(cp)->boundclass) {
    case UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC:
    case UTF8PROC_BOUNDCLASS_E_BASE:
    case UTF8PROC_BOUNDCLASS_E_BASE_GAZ:
    case UTF8PROC_BOUNDCLASS_E_ZWG:
    case UTF8PROC_BOUNDCLASS_E_MODIFIER:
      return true;
    default:
      return false;
  }
}

bool isRegionalIndicator(utf8proc_int32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}
bool isSkinTone(utf8proc_int32_t cp) {
  return cp >= 0x1F3FB && cp <= 0x1F3FF;
}

// Calls fn(cp) for each code point of `text`; invalid bytes are skipped.
template <typename Fn>
void forEachCodePoint(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      ++pos;
      continue;
    }
    fn(cp);
    pos += static_cast<std::size_t>(n);
  }
}

// How the terminal draws each class: as counted, one code point at a time, or a fixed width.
struct Rule {
  enum Kind : unsigned char { Counted, PerCodePoint, Fixed } kind = Counted;
  int cells = 0;
};

struct Widths {
  std::array<Rule, kClusterClasses> rules{};
  int emoji = 2;   // one wide emoji drawn alone
  int joiner = 0;  // U+200D, where a terminal draws a ZWJ sequence one code point at a time
  bool ambiguousWide = false;
};

constexpr utf8proc_int32_t kZwj = 0x200D;

int codePointCells(utf8proc_int32_t cp, const Widths& w) {
  if (cp == kZwj) return w.joiner;
  const int cells = utf8proc_charwidth(cp);
  if (cells == 2 && isEmojiCodePoint(cp)) return w.emoji;
  if (cells == 1 && w.ambiguousWide && isAmbiguousWidth(cp)) return 2;
  return cells;
}

// The cells of a cluster drawn one code point at a time.
int perCodePoint(std::string_view cluster, const Widths& w) {
  int cells = 0;
  forEachCodePoint(cluster, [&](utf8proc_int32_t cp) { cells += codePointCells(cp, w); });
  return cells;
}

int clusterCells(const Widths& w, std::string_view cluster, int counted) {
  const Rule& r = w.rules[static_cast<std::size_t>(classifyCluster(cluster))];
  switch (r.kind) {
    case Rule::PerCodePoint:
      return perCodePoint(cluster, w);
    case Rule::Fixed:
      return r.cells;
    case Rule::Counted:
      break;
  }
  return counted;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One channel of 1 to 4 hex digits, scaled to 0..255.
std::optional<std::uint8_t> channel(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    const int v = hexValue(c);
    if (v < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(v);
  }
  const unsigned max = (1u << (4 * digits.size())) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

ClusterClass classifyCluster(std::string_view cluster) {
  int count = 0;
  int regional = 0;
  bool zwj = false, vs16 = false, skinTone = false;
  utf8proc_int32_t first = -1;
  forEachCodePoint(cluster, [&](utf8proc_int32_t cp) {
    if (count++ == 0) first = cp;
    zwj = zwj || cp == kZwj;
    vs16 = vs16 || cp == 0xFE0F;
    skinTone = skinTone || (count > 1 && isSkinTone(cp));
    regional += isRegionalIndicator(cp) ? 1 : 0;
  });
  if (count == 0) return ClusterClass::Plain;
  const bool emojiFirst = isEmojiCodePoint(first);
  if (count > 1 && zwj && emojiFirst) return ClusterClass::ZwjSequence;
  if (regional == 2) return ClusterClass::Flag;
  if (skinTone && emojiFirst) return ClusterClass::ModifierSequence;
  if (vs16) return ClusterClass::Vs16Sequence;
  const int cells = utf8proc_charwidth(first);
  if (cells == 1 && isAmbiguousWidth(first)) return ClusterClass::Ambiguous;
  if (cells == 2 && emojiFirst) return ClusterClass::Emoji;
  return ClusterClass::Plain;
}

std::optional<style::Rgb> parseColorReply(std::string_view payload) {
  std::size_t channels = 3;
  if (payload.starts_with("rgb:")) {
    payload.remove_prefix(4);
  } else if (payload.starts_with("rgba:")) {
    payload.remove_prefix(5);
    channels = 4;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> v{};
  for (std::size_t i = 0; i < channels; ++i) {
    const std::size_t slash = payload.find('/');
    if ((slash == std::string_view::npos) != (i + 1 == channels)) return std::nullopt;
    const auto c = channel(payload.substr(0, slash));
    if (!c) return std::nullopt;
    v[i] = *c;
    payload.remove_prefix(slash == std::string_view::npos ? payload.size() : slash + 1);
  }
  return style::Rgb{v[0], v[1], v[2]};
}

std::string TerminalProbe::queries(WindowSize size, bool altScreen) {
  asked_ = 0;
  answered_ = 0;
  std::string out =
      "\x1b"
      "7";  // the cursor (and its style) as the program left it
  if (size.width >= kNarrowest && size.height > 0) {
    // On the row the program's first frame draws over; concealed, and erased before and after
    // each probe, so that no cell of it stays and the next one starts on an empty row.
    const std::string toRow = altScreen ? fmt::format("\x1b[{};1H", size.height) : "\r";
    out += "\x1b[8m";
    for (const auto& p : kProbes) {
      out += toRow;
      out += "\x1b[2K";
      out += p.text;
      out += "\x1b[6n";
      order_[asked_++] = p.cls;
    }
    out += toRow;
    out += "\x1b[2K";
  }
  out += "\x1b]11;?\x1b\\";
  out += "\x1b[c";
  out +=
      "\x1b"
      "8";
  return out;
}

TerminalProbe::Match TerminalProbe::match() const {
  const std::string_view h = held_;
  const std::size_t n = h.size();
  if (n < 2) return Match::Prefix;
  if (n > kMaxReply) return Match::No;
  if (h[1] == '[') {
    if (n == 2) return Match::Prefix;
    if (h[2] == '?') {  // DA1: CSI ? Ps ; ... c
      for (std::size_t i = 3; i < n; ++i) {
        if (isDigit(h[i]) || h[i] == ';') continue;
        return h[i] == 'c' && i == n - 1 ? Match::Da1 : Match::No;
      }
      return Match::Prefix;
    }
    // CPR: CSI row ; column R
    std::size_t i = 2;
    while (i < n && isDigit(h[i])) ++i;
    if (i == 2) return Match::No;
    if (i == n) return Match::Prefix;
    if (h[i] != ';') return Match::No;
    const std::size_t column = ++i;
    while (i < n && isDigit(h[i])) ++i;
    if (i == n) return Match::Prefix;
    return i > column && h[i] == 'R' && i == n - 1 ? Match::Cpr : Match::No;
  }
  if (h[1] == ']') {  // OSC 11 ; colour, ended by BEL or ST
    constexpr std::string_view kIntro = "11;";
    const std::string_view intro = h.substr(2, std::min<std::size_t>(kIntro.size(), n - 2));
    if (intro != kIntro.substr(0, intro.size())) return Match::No;
    for (std::size_t i = 2 + kIntro.size(); i < n; ++i) {
      const auto c = static_cast<unsigned char>(h[i]);
      if (c == '\a') return i == n - 1 ? Match::Osc11 : Match::No;
      if (c == 0x1b) {
        if (i == n - 1) return Match::Prefix;
        return h[i + 1] == '\\' && i + 2 == n ? Match::Osc11 : Match::No;
      }
      if (c < 0x20 || c == 0x7f) return Match::No;
    }
    return Match::Prefix;
  }
  return Match::No;
}

void TerminalProbe::take(Match m) {
  if (m == Match::Da1) {
    complete_ = true;
    return;
  }
  if (expired_) return;  // late: swallowed, no longer measured
  const std::string_view h = held_;
  if (m == Match::Cpr) {
    if (answered_ >= asked_) return;
    const std::size_t semi = h.find(';');
    int column = 0;
    for (std::size_t i = semi + 1; i + 1 < h.size() && column < 1000; ++i)
      column = column * 10 + (h[i] - '0');
    // Drawn from the first column: the cells it took. Anything else is no measurement.
    const int cells = column - 1;
    measured_[static_cast<std::size_t>(order_[answered_++])] =
        cells >= 1 && cells <= kWidestProbe ? cells : 0;
    return;
  }
  if (m == Match::Osc11) {
    std::string_view payload = h.substr(5);
    payload.remove_suffix(payload.ends_with('\a') ? 1 : 2);
    if (auto c = parseColorReply(payload)) background_ = c;
  }
}

TerminalProbe::Fed TerminalProbe::feed(std::string_view bytes) {
  Fed out;
  if (complete_) {
    out.input.assign(bytes);
    return out;
  }
  out.input.reserve(bytes.size());
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const char c = bytes[k];
    if (complete_) {
      out.input.append(bytes.substr(k));
      break;
    }
    if (held_.empty()) {
      if (c == kEsc) {
        held_.push_back(c);
      } else {
        out.input.push_back(c);
      }
      continue;
    }
    held_.push_back(c);
    const Match m = match();
    if (m == Match::Prefix) continue;
    if (m == Match::No) {
      // Not a reply: its bytes go on as input, but the byte that settled it may start one.
      held_.pop_back();
      out.input += held_;
      held_.clear();
      if (c == kEsc) {
        held_.push_back(c);
      } else {
        out.input.push_back(c);
      }
      continue;
    }
    take(m);
    held_.clear();
    out.complete = complete_;
  }
  return out;
}

bool TerminalProbe::pending() const {
  return held_.size() == 1;
}

std::string TerminalProbe::flush() {
  if (!pending()) return {};
  std::string out = std::move(held_);
  held_.clear();
  return out;
}

void TerminalProbe::expire() {
  expired_ = true;
}

TerminalTraits TerminalProbe::traits() const {
  TerminalTraits t;
  t.background = background_;
  Widths w;
  if (const int e = measured(ClusterClass::Emoji); e > 0 && e <= 2) w.emoji = e;
  w.ambiguousWide = measured(ClusterClass::Ambiguous) == 2;
  t.ambiguousWide = w.ambiguousWide;
  bool differs = false;
  for (const auto& p : kProbes) {
    const int m = measured(p.cls);
    if (m <= 0 || m == style::lineWidth(p.text)) continue;
    Rule& r = w.rules[static_cast<std::size_t>(p.cls)];
    if (p.cls == ClusterClass::ZwjSequence) {
      // Drawn apart, the joiners may take cells of their own: as many as the rest leaves over.
      int joiners = 0;
      forEachCodePoint(p.text, [&](utf8proc_int32_t cp) { joiners += cp == kZwj ? 1 : 0; });
      const int left = m - perCodePoint(p.text, w);
      if (left > 0 && left % joiners == 0 && left / joiners <= 2) w.joiner = left / joiners;
    }
    if (m == perCodePoint(p.text, w)) {
      r.kind = Rule::PerCodePoint;
    } else {
      r = Rule{Rule::Fixed, m};
    }
    differs = true;
  }
  if (differs) {
    t.clusterWidth = [w](std::string_view cluster, int counted) {
      return clusterCells(w, cluster, counted);
    };
  }
  return t;
}

}  // namespace telvor::term
