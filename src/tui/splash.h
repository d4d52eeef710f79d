#pragma once
// The splash block shown as the first transcript entry.

#include <string>

#include "tui/look.h"

namespace telvor::tui {

// The six-row "TELVOR" banner (rows 37 or 38 cells wide, not padded), unstyled.
const std::string& splashBanner();

// The banner, an empty line, the tagline and the hint (both centred under the 38-cell banner;
// the hint, being wider, stays whole), placed in the middle of a `width` × `height` area filled
// with spaces. A block larger than the area is returned as it is.
std::string renderSplash(int width, int height);
// The same in `look`: its palette, and its ASCII banner ("#" blocks, no shadow) where the block
// characters may be drawn two cells wide.
std::string renderSplash(const Look& look, int width, int height);
// The banner in "#" only, each row as wide as the block banner's.
const std::string& narrowSplashBanner();

}  // namespace telvor::tui
