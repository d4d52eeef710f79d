#pragma once
// Reads protocol lines from a file descriptor, bounded in length and wakeable from any thread.
//
// A line longer than the limit is reported once as too long and its remaining bytes are skipped
// up to the next line break, so one oversized message neither fills memory nor ends the session.

#include <cstddef>
#include <string>

namespace telvor::mcp {

class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status {
    Line,     // `line` holds the next line, without its line break
    TooLong,  // a line passed the limit; what follows it comes with the next calls
    End,      // end of input, or input that cannot be read
    Woken,    // wake() was called
  };
  // Waits for the next line. A last line without a line break still counts.
  Status next(std::string& line);

  // Makes the waiting (or next) call of next() return Woken. Safe from any thread and from a
  // cancellation callback.
  void wake();

 private:
  bool fill();  // reads more input; false at the end

  int fd_;
  int wakeFd_;
  std::size_t maxLine_;
  std::string buffer_;       // read but not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
  bool skipping_ = false;    // inside a line that was too long
  bool ended_ = false;
};

}  // namespace telvor::mcp
