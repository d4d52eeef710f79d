#pragma once
// East Asian Width "A" (ambiguous): characters such as "─", "·", "●" or "…" that terminals draw
// one cell wide, or two in a CJK setting (xterm's -cjk_width, VTE's ambiguous-width option).

#include <cstdint>

namespace telvor::term {

// Whether `cp` is of East Asian Width A (Unicode 15), private use and variation selectors left
// out.
bool isAmbiguousWidth(std::int32_t cp);

}  // namespace telvor::term
