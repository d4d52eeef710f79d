#pragma once
// The `ask --json` line of a stream event, {"type":<EventType>,"event":<the event>}, compact and
// without the final newline: byte for byte what encoding the event's JSON tree gives.
//
// The events most of an answer is made of (text and reasoning deltas, the stop) are written
// directly, with no tree in between: a long answer has hundreds of thousands of them. Any other
// event, and any text that is not valid UTF-8, goes through the tree.

#include <string>

#include "models/events.h"

namespace telvor::models {

// Appends the line of `event` to `out`.
void appendEventLine(std::string& out, const StreamEvent& event);

}  // namespace telvor::models
