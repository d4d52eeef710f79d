/*
 * Looks a code point up by binary search over inclusive ranges, which must be sorted and must not
 * overlap.
 */
#include "term/ambiguous_width.h"

#include <algorithm>
#include <iterator>

namespace telvor::term {

namespace {

struct Range {
  std::int32_t first, last;
};

constexpr Range kAmbiguous[] = {
#include "term/ambiguous_width_table.inc"
};

}  // namespace

bool isAmbiguousWidth(std::int32_t cp) {
  if (cp < kAmbiguous[0].first) return false;
  const auto* it = std::upper_bound(std::begin(kAmbiguous), std::end(kAmbiguous), cp,
                                    [](std::int32_t c, const Range& r) { return c < r.first; });
  // Only the last range starting at or below cp can hold it.
  return it != std::begin(kAmbiguous) && cp <= std::prev(it)->last;
}

}  // namespace telvor::term
