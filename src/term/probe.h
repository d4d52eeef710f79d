#pragma once
// Finds out, at start-up, how the terminal draws what no width table can know, and its background.
//
// Terminals disagree about emoji sequences (a skin-tone modifier, a ZWJ family, a flag, an emoji
// presentation selector) and ambiguous-width characters ("─", "·": two cells in a CJK setting).
// The probe draws one of each where the program's first frame will draw anyway, asks for the
// cursor position after each (CPR), erases them, asks for the background colour (OSC 11) and ends
// the batch with the primary device attributes (DA1), which every terminal answers: a terminal
// that ignores a query costs no wait, since DA1's answer ends the batch.
//
// A pure state machine, no I/O and no clock, so it works with any input loop: the caller writes
// `queries()`, hands every input byte to `feed()`, which keeps the replies and gives back what is
// not a reply (keys typed meanwhile, in order), and reads `traits()` once the batch is complete or
// its own time-out passed (`expire()`). Replies may come split at any byte. After `expire()`,
// replies that still come are swallowed until DA1's, so that a late cursor report (`CSI 1;2R`,
// which reads like Shift+F3) never reaches a model as a key or as typed text; after it, `feed()`
// passes everything through.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "style/color.h"
#include "term/terminal.h"
#include "term/terminal_traits.h"

namespace telvor::term {

// The kinds of grapheme cluster that terminals draw differently; all but Plain are probed.
enum class ClusterClass {
  Plain,             // as the width library counts it
  Emoji,             // one wide emoji code point: 👍
  ModifierSequence,  // an emoji with a skin-tone modifier: 👍🏽
  ZwjSequence,       // emoji joined by U+200D: 👨‍👩‍👧
  Flag,              // a pair of regional indicators: 🇩🇪
  Vs16Sequence,      // a character with the emoji presentation selector U+FE0F: ⚠️
  Ambiguous,         // East Asian Width A: "─", "·", "●"
};
inline constexpr std::size_t kClusterClasses = 7;

// The class of one grapheme cluster (UTF-8).
ClusterClass classifyCluster(std::string_view cluster);

// The colour of an OSC 10/11 reply's payload: "rgb:R/G/B" or "rgba:R/G/B/A" with one to four hex
// digits per channel; nothing when malformed.
std::optional<style::Rgb> parseColorReply(std::string_view payload);

class TerminalProbe {
 public:
  // The batch for a screen of `size`. On the alternate screen (`altScreen`) the probes are drawn
  // on its last row, otherwise on the cursor's row (where an inline frame starts anyway); either
  // way the cursor is saved before and restored after, and nothing stays drawn. A screen too
  // narrow for the widest probe, or of unknown size, is asked only for its background.
  std::string queries(WindowSize size, bool altScreen);

  struct Fed {
    std::string input;      // the bytes that are no reply, in their order
    bool complete = false;  // the batch's last reply arrived with these bytes
  };
  Fed feed(std::string_view bytes);

  // A lone ESC is held: the start of a reply, or the Esc key. `flush()` gives it back once the
  // caller's escape time-out passed without another byte. Longer beginnings of a reply are held
  // until a byte settles them, however long that takes: a reply split by a slow link must not
  // reach a text field as its tail.
  bool pending() const;
  std::string flush();

  // The wait is over: the traits stay as measured so far; replies still coming are swallowed.
  void expire();
  // DA1's reply arrived: every byte passes through from here on.
  bool complete() const { return complete_; }

  // What was measured: the width function (empty when the terminal draws every cluster as
  // counted), ambiguous-width characters wide or not, the background if reported.
  TerminalTraits traits() const;

  // The cells the probe of `c` took, or 0 when it was not answered (tests, reports).
  int measured(ClusterClass c) const { return measured_[static_cast<std::size_t>(c)]; }
  std::optional<style::Rgb> background() const { return background_; }

 private:
  enum class Match { No, Prefix, Cpr, Osc11, Da1 };
  Match match() const;
  void take(Match m);

  std::array<ClusterClass, kClusterClasses> order_{};  // the probes asked, in order
  std::size_t asked_ = 0;
  std::size_t answered_ = 0;  // cursor reports taken so far
  std::array<int, kClusterClasses> measured_{};
  std::optional<style::Rgb> background_;
  std::string held_;  // the beginning of a reply, from its ESC
  bool expired_ = false;
  bool complete_ = false;
};

}  // namespace telvor::term
