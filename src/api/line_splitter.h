#pragma once
// Splits a byte stream, taken in pieces of any size, into its lines: a line ends at a line feed,
// and a carriage return just before the line feed is not part of it. A line longer than the limit
// ends the splitting for good ("too long"), and is noticed as soon as the bytes that make it too
// long arrive, so that what is held never grows past one limit plus one piece.
//
// No I/O and no state beyond the bytes of the line under way. Lines that lie wholly inside one
// piece are handed out as views of that piece, without a copy; only a line that spans pieces is
// gathered into a buffer of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvor::api {

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine);

  // Takes the next piece of the stream. It must stay valid until the next `append`, `last` or
  // destruction; views handed out before are invalid from here on.
  void append(std::string_view piece);

  // The next complete line, without its ending; nothing when no complete line is left in what
  // was appended, or once a line was too long.
  std::optional<std::string_view> next();

  // Once the stream has ended and `next` has given nothing: the last line, which had no line
  // feed (a carriage return at its end is dropped too), or nothing when there is none or it is
  // too long.
  std::optional<std::string_view> last();

  // A line longer than the limit was met; no line comes after it.
  bool tooLong() const { return tooLong_; }

 private:
  // Moves what is left of the current piece into `carry_`, as the start of the next line.
  void keepRest();
  std::optional<std::string_view> checked(std::string_view line);

  std::size_t maxLine_;
  std::string_view piece_;    // what is left of the current piece
  std::string carry_;         // the start of a line that began in an earlier piece
  bool carryIsLine_ = false;  // `carry_` holds the complete line last handed out
  bool tooLong_ = false;
};

}  // namespace telvor::api
