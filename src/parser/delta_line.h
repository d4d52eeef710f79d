#pragma once
// A fast reader for the line that makes up most of an answer: a message or reasoning delta with
// its placement, e.g.
//   {"placement":{"turn_index":0,"tab_index":0,"sub_turn_index":null},
//    "obj":{"type":"message_delta","content":" deployment"}}
//
// It accepts that shape only in plain JSON (keys in any order but each once and without escapes,
// integers without fraction or exponent, valid UTF-8, no lone surrogate, nothing else in the
// objects) and declines everything else, which then goes through the general decoder. Where it
// accepts, its event is the one the general decoder would give; it just skips building a document
// for the few hundred million lines a long answer can have.

#include <optional>
#include <string>
#include <string_view>

#include "models/events.h"

namespace telvor::parser {

// The event of a delta line (already trimmed of surrounding white space), or nothing to decline.
// A message delta's text takes over `text`, reusing its capacity; otherwise `text` keeps it.
std::optional<models::StreamEvent> parseDeltaLine(std::string_view line, std::string& text);

// The delta lines of one stream, read in order. The message deltas of an answer repeat the same
// bytes around their text (placement, type, key); once one was read in full, a line with the
// same bytes before and after its text only has the text decoded. Every line gives the event
// parseDeltaLine gives it; only the work differs.
class DeltaLineReader {
 public:
  // As parseDeltaLine.
  std::optional<models::StreamEvent> read(std::string_view line, std::string& text);

  // The event of the line at the start of `bytes`, when it is a line this reader takes by its
  // shortcut and it ends with a line feed (or a carriage return and line feed) right after the
  // bytes that follow its text; `length` is then the line's length with its ending. Nothing
  // otherwise, and `text` keeps its capacity.
  std::optional<models::StreamEvent> readLineAt(std::string_view bytes, std::string& text,
                                                std::size_t& length);

 private:
  std::optional<models::StreamEvent> readInFull(std::string_view line, std::string& text);

  bool known_ = false;  // a message delta was read in full
  std::string before_;  // its bytes before the text's value
  std::string after_;   // and after it
  models::Placement placement_;
};

}  // namespace telvor::parser
