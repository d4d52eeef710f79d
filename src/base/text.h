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
  // The bidirectional embedding, override and isolate controls (U+202A..U+202E,
  // U+2066..U+2069) stay (true) or become U+FFFD (false). Names, titles, versions and messages
  // lose them, so that a server cannot reorder what is shown beside them on the same line (a
  // table's next column, a prefix, a status); prose of an answer keeps them for right-to-left
  // writing. The marks U+200E, U+200F and U+061C always stay.
  bool keepBidiControls = false;
};

// Text laid out in cells (chat transcript, markdown): line ends normalised, tabs expanded.
inline constexpr NeutralizeOptions kLaidOutText{
    .foldCarriageReturns = true, .keepNewlines = true, .tabWidth = 4};
// The same on one line: line ends become spaces.
inline constexpr NeutralizeOptions kLaidOutLine{
    .foldCarriageReturns = true, .keepNewlines = false, .tabWidth = 4};
// An answer's own text laid out in cells: as `kLaidOutText`, keeping the bidirectional controls.
inline constexpr NeutralizeOptions kLaidOutAnswer{
    .foldCarriageReturns = true, .keepNewlines = true, .tabWidth = 4, .keepBidiControls = true};
// One line of an answer's text.
inline constexpr NeutralizeOptions kLaidOutAnswerLine{
    .foldCarriageReturns = true, .keepNewlines = false, .tabWidth = 4, .keepBidiControls = true};

// True for the bidirectional embedding, override and isolate controls (U+202A..U+202E,
// U+2066..U+2069), which reorder the text after them until their end or the line's.
constexpr bool isBidiControl(char32_t cp) {
  return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Text that is safe to show on a terminal: every C0 control other than newline and tab, and DEL,
// becomes its visible control picture (ESC shows as "␛", DEL as "␡"), so nothing can
// move the cursor or start an escape sequence; C1 controls (U+0080..U+009F) and invalid UTF-8
// bytes (a lone 0x9B is CSI to an 8-bit terminal) become U+FFFD, and so do the bidirectional
// controls unless `options` keeps them. The result is valid UTF-8 and holds no byte below 0x20
// but "\n" and "\t", and neither 0x7F nor any C1 code point.
std::string neutralizeControls(std::string_view text, const NeutralizeOptions& options = {});

}  // namespace telvor::base
