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

// Text that is safe to show on a terminal: control characters other than newline and tab (C0,
// DEL and C1, which could move the cursor or start escape sequences) become visible symbols.
std::string neutralizeControls(std::string_view text);

}  // namespace telvor::base
