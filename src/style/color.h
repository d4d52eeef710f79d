#pragma once
// Colour profile of the process and the escape sequences of foreground colours.
//
// One process-wide profile decides how hex colours are written: as true colour, reduced to the
// nearest of the 256 xterm colours, or not at all (NO_COLOR). It is chosen once at start-up
// (`detectColorProfile`) and shared by every interface of the process, SSH sessions included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvor::style {

enum class ColorProfile { TrueColor, ANSI256, NoColor };

// The profile in use. Defaults to the one detected from the environment on first use.
ColorProfile colorProfile();
void setColorProfile(ColorProfile profile);

// NO_COLOR set to a non-empty value: none; COLORTERM "truecolor" or "24bit": true colour;
// TERM "dumb": none; TERM ending in "-256color" without COLORTERM: 256 colours; otherwise true
// colour. Arguments are the variables' values (nullptr when unset).
ColorProfile detectColorProfile(const char* noColor, const char* colorTerm, const char* term);
ColorProfile detectColorProfileFromEnvironment();

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#rrggbb" or "#rgb" (the "#" optional, case-insensitive); nothing when malformed.
std::optional<Rgb> parseHex(std::string_view hex);

// The xterm 256-colour index nearest to `c` (cube or grey ramp).
int toAnsi256(Rgb c);

// The SGR parameters of a foreground colour under `profile` ("38;2;r;g;b", "38;5;n"), or
// empty for NoColor.
std::string foregroundParams(Rgb c, ColorProfile profile);

// The colour an xterm 256-colour index stands for (the 16 system colours as xterm's defaults).
Rgb ansi256ToRgb(int index);

// Relative luminance (0 black, 1 white) and the contrast ratio of two colours (1 to 21), as the
// web's accessibility guidelines define them: what decides whether text reads on a background.
double relativeLuminance(Rgb c);
double contrastRatio(Rgb a, Rgb b);

}  // namespace telvor::style
