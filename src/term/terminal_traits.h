#pragma once
// What a program learns about the terminal it draws on, before its model starts.
//
// Terminals disagree about how wide emoji sequences and ambiguous-width characters are drawn and
// whether the background is light; the program finds out at start-up (each SSH session for its
// own client) and hands the result to its model once, before `Init`.

#include <optional>

#include "style/color.h"
#include "style/width.h"

namespace telvor::term {

struct TerminalTraits {
  // How this terminal draws grapheme clusters; empty: as the width library counts them.
  style::ClusterWidth clusterWidth;
  // Ambiguous-width characters ("─", "·", "●", ...) take two cells (a CJK setting).
  bool ambiguousWide = false;
  // The background colour the terminal reported, if it answered.
  std::optional<style::Rgb> background;
};

}  // namespace telvor::term
