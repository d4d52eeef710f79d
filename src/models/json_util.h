#pragma once
// JSON helpers shared by the packages that decode server and file JSON with nlohmann.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::models {

// Parses exactly one JSON value (white space around it allowed). Invalid UTF-8 inside strings and
// escaped lone UTF-16 surrogates ("\ud800") are replaced by U+FFFD rather than rejected. The
// error's message is the decoder's, without the library's bracketed prefix.
base::Result<nlohmann::ordered_json> parseJson(std::string_view text);

// The text of the first JSON value in `text`, with the white space before it: up to its closing
// bracket or quote, or up to the first white space or bracket after a bare word such as a number.
// It does not check that the value is well formed; an unclosed value runs to the end.
std::string_view firstJsonValue(std::string_view text);

// `text` with every escaped lone surrogate (\uD800-\uDFFF not forming a pair) replaced by \ufffd;
// false (and `out` untouched) when there is none.
bool replaceLoneSurrogates(std::string_view text, std::string& out);

// The decoder's message of a nlohmann exception, without its "[json.exception...] " prefix.
std::string jsonErrorMessage(const std::exception& e);

// A short name for the kind of a JSON value ("string", "number", "object", ...).
std::string jsonKindName(const nlohmann::ordered_json& value);

// Encoded JSON as it may be shown at a terminal: DEL and the C1 controls (U+0080..U+009F), which
// the encoder leaves raw inside strings, are written as \u escapes. The value is the same, but a
// terminal finds nothing in it to act on (U+009B is a control sequence introducer to some).
// `json` must be valid UTF-8, as the encoder's output is.
std::string escapeControlsForTerminal(std::string_view json);

// Encodes with two-space indentation (or compact when indent < 0), leaving non-ASCII text as
// UTF-8 and replacing invalid bytes with U+FFFD.
template <typename Json>
std::string dumpJson(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace telvor::models
