#pragma once
// Small text helpers shared across packages.

#include <string>
#include <string_view>

namespace telvor::base {

// The text in double quotes with special characters escaped (\" \\ \n \t \r \a \b \f \v,
// \xNN for other control bytes and invalid UTF-8, \u/\U for non-printable code points).
std::string quote(std::string_view text);

// Leading and trailing ASCII white space removed.
std::string_view trimSpace(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view text);

// True when `text` is valid UTF-8.
bool isValidUtf8(std::string_view text);

std::string toLowerAscii(std::string_view text);

// Every code point replaced by its simple Unicode lower case ("ÄGENT" → "ägent", "İ" → "i");
// bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view text);

// The number of code points in `text`; a byte that is not part of valid UTF-8 counts as one.
std::size_t codePointCount(std::string_view text);

// How `neutralizeControls` treats the harmless controls; every other control is always shown
// as a symbol.
struct NeutralizeOptions {
  // "\r\n" and a lone "\r" end a line like "\n" (true) or the "\r" shows as "␍" (false).
  bool foldCarriageReturns = false;
  // A line end stays "\n" (true) or becomes one space (false).
  bool keepNewlines = true;
  // A tab stays a tab when negative, else becomes this many spaces (0 drops it).
  int tabWidth = -1;
};

// Text laid out in cells (chat transcript, markdown): line ends normalised, tabs expanded.
inline constexpr NeutralizeOptions kLaidOutText{
    .foldCarriageReturns = true, .keepNewlines = true, .tabWidth = 4};
// The same on one line: line ends become spaces.
inline constexpr NeutralizeOptions kLaidOutLine{
    .foldCarriageReturns = true, .keepNewlines = false, .tabWidth = 4};

// Text that is safe to show on a terminal: every C0 control other than newline and tab, and DEL,
// becomes its visible control picture (ESC shows as "␛", DEL as "␡"), so nothing can
// move the cursor or start an escape sequence; C1 controls (U+0080..U+009F) and invalid UTF-8
// bytes (a lone 0x9B is CSI to an 8-bit terminal) become U+FFFD. The result is valid UTF-8 and
// holds no byte below 0x20 but "\n" and "\t", and neither 0x7F nor any C1 code point.
std::string neutralizeControls(std::string_view text, const NeutralizeOptions& options = {});

}  // namespace telvor::base
