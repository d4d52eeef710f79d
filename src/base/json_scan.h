#pragma once
// Byte scanning shared by the readers and writers of JSON text: the runs of string bytes that
// need neither escaping nor decoding, and the valid UTF-8 sequences. Inline: both run for every
// byte of a long answer.

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telvor::base {

// The length of the valid UTF-8 sequence starting with a non-ASCII byte at `p`, or 0 (overlong
// forms, surrogates and values beyond U+10FFFF are not valid).
inline std::size_t utf8SequenceAt(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto available = static_cast<std::size_t>(end - p);
  auto continuation = [&](std::size_t i) { return i < available && (s[i] & 0xC0) == 0x80; };
  const unsigned char lead = s[0];
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2) || (lead == 0xE0 && s[1] < 0xA0) ||
        (lead == 0xED && s[1] >= 0xA0)) {
      return 0;
    }
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3) || (lead == 0xF0 && s[1] < 0x90) ||
        (lead == 0xF4 && s[1] >= 0x90)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

// The end of the run of plain string bytes at `p`: printable ASCII other than the quote and the
// backslash. Sixteen bytes at a time; the last few with one load that ends at `end` (never
// before `begin`), so a short string costs no loop.
inline const char* plainRunEnd(const char* p, const char* begin, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // One bit per byte that ends the run: the quote, the backslash, a control character, or a
  // non-ASCII byte (its sign bit).
  auto stopsIn = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl));
    return static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(bytes));
  };
  while (end - p >= 16) {
    if (const unsigned stops = stopsIn(p)) {
      return p + __builtin_ctz(stops);
    }
    p += 16;
  }
  if (p < end && end - begin >= 16) {
    const unsigned stops = stopsIn(end - 16) >> (16 - (end - p));
    return stops != 0 ? p + __builtin_ctz(stops) : end;
  }
#else
  (void)begin;
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
      break;
    }
    ++p;
  }
  return p;
}

}  // namespace telvor::base
