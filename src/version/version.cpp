/*
 * Turns version text into three numbers and orders such triples. Parse cuts the text into pieces
 * and wholeDecimal judges each one, so a single bad piece rejects the whole.
 */
#include "version/version.h"

#include <charconv>
#include <tuple>

namespace telvor::version {

Semver MinServer() { return Semver{3, 0, 0}; }

namespace {

std::optional<int64_t> wholeDecimal(std::string_view piece) {
  // Signs never reach here: "-" and "+" already cut the text.
  int64_t value = 0;
  const char* last = piece.data() + piece.size();
  auto [end, ec] = std::from_chars(piece.data(), last, value);
  // `ec` catches overflow and text without digits; `end` catches a tail, as in "1a".
  if (piece.empty() || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Semver> Parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);

  std::string_view pieces[3];
  std::size_t count = 0;
  while (count < 2) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) break;
    pieces[count++] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  pieces[count++] = text;
  if (count != 3) return std::nullopt;

  auto major = wholeDecimal(pieces[0]);
  auto minor = wholeDecimal(pieces[1]);
  auto patch = wholeDecimal(pieces[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Semver{*major, *minor, *patch};
}

bool LessThan(const Semver& a, const Semver& b) {
  // Compares numerically from Major down, so 3.9.0 comes before 3.10.0.
  return std::tie(a.Major, a.Minor, a.Patch) < std::tie(b.Major, b.Minor, b.Patch);
}

}  // namespace telvor::version
