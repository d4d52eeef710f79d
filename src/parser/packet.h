#pragma once
// The building blocks of `ParseStreamLine`, over simdjson's DOM: the value rules
// and the packet, placement and search-document readers. Included by the parser itself, its tests
// and its fuzz target; other packages use parser/parser.h.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/events.h"
#include "models/json_dom.h"

namespace telvor::parser {

// A JSON value that may be missing (a key that is not there).
using MaybeValue = std::optional<simdjson::dom::element>;

// The value of `key` in `object` (the last one when the key repeats), or nothing.
MaybeValue lookup(simdjson::dom::object object, std::string_view key);

// A JSON number truncated toward zero after being read as a double (2.9 gives 2, -2.9 gives -2;
// out-of-range values saturate); anything else, a missing value included, gives 0.
int64_t jsonInt(const MaybeValue& value);

// A JSON text unchanged; anything else, a missing value included, gives empty text.
std::string jsonString(const MaybeValue& value);

// A JSON text unchanged; any other present value its compact JSON encoding (null gives "null",
// 42 gives "42", an object its JSON text with sorted keys). A missing value gives empty text.
std::string toString(const MaybeValue& value);

// The placement of a packet: absent unless the value is a JSON object.
std::optional<models::Placement> parsePlacement(const MaybeValue& value);

// The event of a packet object ("obj"), carrying `placement`.
models::StreamEvent parsePacketObj(simdjson::dom::object packet,
                                   std::optional<models::Placement> placement);

// The search documents of a JSON list; elements that are not objects are skipped.
std::vector<models::SearchDoc> parseSearchDocs(simdjson::dom::array list);

// The tool name derived from a packet type: "_start" dropped, "_" made blanks, English title
// case ("open_url_start" gives "Open Url").
std::string deriveToolName(std::string_view packetType);

// The event of a non-blank line (trimmed of surrounding white space) through the general
// decoder; ParseStreamLine first tries the delta reader for the common line.
std::optional<models::StreamEvent> decodeStreamLine(std::string_view line);

// `text` without the Unicode White_Space characters at both ends.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace telvor::parser
