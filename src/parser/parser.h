#pragma once
// The stream packet parser: turns one line of the server's newline-delimited JSON
// answer into one typed `StreamEvent`, or into nothing for a blank line.
//
// A pure function: no state between lines, no I/O, never fails outright and never throws. A line
// that is not a JSON object becomes an `ErrorEvent` ("malformed stream data: ..."), a line or
// packet it does not recognise an `UnknownEvent`. Invalid UTF-8 in the line is replaced by U+FFFD
// before decoding (as are escaped lone UTF-16 surrogates), so one bad byte does not spoil a packet.
// Safe to call from any thread concurrently (each thread reuses its own decoder buffers).

#include <optional>
#include <string>
#include <string_view>

#include "models/events.h"
#include "parser/delta_line.h"

namespace telvor::parser {

// The event of one line; nothing only when the line is empty after trimming white space.
std::optional<models::StreamEvent> ParseStreamLine(std::string_view line);

// The same, with `text` as storage that a message delta's text may take over: on a long answer,
// passing the text of a spent delta spares an allocation per line. `text` stays valid either way.
std::optional<models::StreamEvent> ParseStreamLine(std::string_view line, std::string& text);

// The same for the lines of one stream, in order: `deltas` reads the delta lines, learning from
// one to the next. The events are those the function above gives.
std::optional<models::StreamEvent> ParseStreamLine(std::string_view line, std::string& text,
                                                   DeltaLineReader& deltas);

// Whether `event` is the parser's own report of a line that is not a JSON object.
bool isMalformedLine(const models::StreamEvent& event);

}  // namespace telvor::parser
