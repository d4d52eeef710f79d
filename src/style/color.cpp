/*
 * Chooses how the process writes colours and converts between hex strings, RGB and the 256-colour
 * palette. A colour goes from parseHex to foregroundParams, which reduces it with toAnsi256 when
 * the profile asks for that. The profile is one process-wide atomic, filled from the environment
 * by the first colorProfile call unless setColorProfile has already set it. The luminance and
 * contrast functions are pure arithmetic and do not depend on the profile.
 */
#include "style/color.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace telvor::style {

namespace {

// -1 means not yet chosen.
std::atomic<int> gProfile{-1};

// The -1 for a character that is no hex digit is stored by parseHex, which then rejects the whole
// colour.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  // Weighted squared distance ("redmean"), good enough to pick a palette entry.
  const int rm = (r1 + r2) / 2;
  const int dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
  return (((512 + rm) * dr * dr) >> 8) + 4 * dg * dg + (((767 - rm) * db * db) >> 8);
}

}  // namespace

ColorProfile detectColorProfile(const char* noColor, const char* colorTerm, const char* term) {
  if (noColor != nullptr && noColor[0] != '\0') return ColorProfile::NoColor;
  if (colorTerm != nullptr &&
      (std::strcmp(colorTerm, "truecolor") == 0 || std::strcmp(colorTerm, "24bit") == 0))
    return ColorProfile::TrueColor;
  if (term != nullptr) {
    const std::string_view t(term);
    if (t == "dumb") return ColorProfile::NoColor;
    // The length is tested first because size() - 9 is unsigned: for a short name such as "xterm"
    // it would wrap around and substr would throw.
    if (t.size() >= 9 && t.substr(t.size() - 9) == "-256color") return ColorProfile::ANSI256;
  }
  return ColorProfile::TrueColor;
}

ColorProfile detectColorProfileFromEnvironment() {
  return detectColorProfile(std::getenv("NO_COLOR"), std::getenv("COLORTERM"), std::getenv("TERM"));
}

ColorProfile colorProfile() {
  int p = gProfile.load(std::memory_order_acquire);
  if (p < 0) {
    p = static_cast<int>(detectColorProfileFromEnvironment());
    int expected = -1;
    // Another thread may have stored a profile since the load. The exchange then fails and puts
    // that value in expected, so every caller gets the stored one and an explicit setColorProfile
    // is not overwritten.
    if (!gProfile.compare_exchange_strong(expected, p)) p = expected;
  }
  return static_cast<ColorProfile>(p);
}

void setColorProfile(ColorProfile profile) {
  gProfile.store(static_cast<int>(profile), std::memory_order_release);
}

std::optional<Rgb> parseHex(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  int v[6];
  if (hex.size() == 3) {
    for (int i = 0; i < 3; ++i) {
      // Each short digit is doubled: "#6cf" reads as 66, cc, ff, that is 102, 204, 255.
      v[2 * i] = v[2 * i + 1] = hexDigit(hex[static_cast<std::size_t>(i)]);
    }
  } else if (hex.size() == 6) {
    for (int i = 0; i < 6; ++i) v[i] = hexDigit(hex[static_cast<std::size_t>(i)]);
  } else {
    return std::nullopt;
  }
  for (int d : v)
    if (d < 0) return std::nullopt;
  return Rgb{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
             static_cast<std::uint8_t>(v[2] * 16 + v[3]),
             static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

int toAnsi256(Rgb c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  // Picks the nearest of the six levels: 48 and 115 are the midpoints between 0, 95 and 135, and
  // from there the levels are 40 apart.
  auto cubeIndex = [](int v) {
    if (v < 48) return 0;
    if (v < 115) return 1;
    return (v - 35) / 40;
  };
  const int ri = cubeIndex(c.r), gi = cubeIndex(c.g), bi = cubeIndex(c.b);
  const int cr = kLevels[ri], cg = kLevels[gi], cb = kLevels[bi];
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  // Grey ramp 232..255: 8, 18, ..., 238.
  const int avg = (c.r + c.g + c.b) / 3;
  // Subtracting 3 rounds to the nearest grey step: an average of 147 gives 14, which is grey 148.
  // Above 238 the last step is used, as 255 would otherwise give an index past the palette.
  int grayIndex = avg > 238 ? 23 : (avg - 3) / 10;
  if (grayIndex < 0) grayIndex = 0;
  const int gv = 8 + 10 * grayIndex;
  const int dCube = distance(c.r, c.g, c.b, cr, cg, cb);
  const int dGray = distance(c.r, c.g, c.b, gv, gv, gv);
  // A tie goes to the cube. For 108, 142, 191 the cube offers 95, 135, 175 at distance 1266 and
  // the ramp 148 at 8759, so the result is 67.
  return dGray < dCube ? 232 + grayIndex : cube;
}

std::string foregroundParams(Rgb c, ColorProfile profile) {
  switch (profile) {
    case ColorProfile::TrueColor:
      return fmt::format("38;2;{};{};{}", c.r, c.g, c.b);
    case ColorProfile::ANSI256:
      return fmt::format("38;5;{}", toAnsi256(c));
    case ColorProfile::NoColor:
      break;
  }
  return {};
}

Rgb ansi256ToRgb(int index) {
  static constexpr Rgb kSystem[16] = {
      {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},  {0, 0, 238}, {205, 0, 205},
      {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
      {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  index = std::clamp(index, 0, 255);
  if (index < 16) return kSystem[index];
  if (index >= 232) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {v, v, v};
  }
  static constexpr std::uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int i = index - 16;
  // Undoes the cube formula of toAnsi256: 67 leaves 51, whose digits in base 6 are 1, 2, 3, giving
  // 95, 135, 175.
  return {kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]};
}

double relativeLuminance(Rgb c) {
  auto linear = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrastRatio(Rgb a, Rgb b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05 keeps
  // black from dividing by zero: white on black is 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace telvor::style
