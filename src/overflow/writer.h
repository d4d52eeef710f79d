#pragma once
// The output writer of the one-shot commands: passes a result through, or, when a byte limit is
// set, prints only its first `Limit` bytes, saves the whole result to a temporary file
// ("telvor-ask-<digits>.txt", owner-only) and ends with a trailer naming that file, so that an
// agent reading a pipe is not flooded while nothing is lost.
//
// Memory stays constant however long the output is: pieces go straight to the output stream or
// through a small fixed buffer to the file. Only `Buffer` mode keeps the whole output in memory.
// One flow uses a Writer at a time; it takes no locks.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace telvor::overflow {

class Writer {
 public:
  // Set by the caller before the first Write.
  int64_t Limit = 0;            // most bytes to print; 0 or less means no truncation
  bool Buffer = false;          // collect everything and print it once in Finish
  std::FILE* Out = nullptr;     // results; nullptr means the process's standard output
  std::FILE* ErrOut = nullptr;  // the writer's warnings; nullptr means standard error

  Writer() = default;
  // A Writer dropped without Finish still closes its file: kept when it holds a cut result,
  // deleted otherwise.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes the next piece of output. Failures are handled inside: a temporary file that cannot be
  // created or written turns truncation off, with a warning.
  void Write(std::string_view text);

  // Called once after the last Write: prints what is still owed, then a newline, or the
  // truncation trailer when the output was cut.
  void Finish();

 private:
  struct TmpFile {
    int fd = -1;
    std::string path;
    std::string pending;  // bytes not yet handed to the file; bounded by a small fixed size
    int64_t saved = 0;    // bytes the file has taken; `pending` follows them in the output
  };

  std::FILE* out() const;
  std::FILE* errOut() const;
  void print(std::string_view text);
  bool createTmpFile();
  // Appends to the temporary file; false with the reason in `error` on failure.
  bool appendTmpFile(std::string_view text, std::string& error);
  bool flushTmpFile(std::string& error);
  // Prints what the file took from `offset` on, read back from it.
  void printSavedFrom(int64_t offset);
  // Turns truncation off after the temporary file failed.
  void abandonTmpFile(const std::string& error);
  void closeTmpFile(bool remove);

  int64_t written = 0;
  int64_t total = 0;
  bool truncated = false;
  std::string buf;
  TmpFile tmpFile;                    // open when fd >= 0
  std::optional<bool> outIsTerminal;  // looked up on the first print
};

}  // namespace telvor::overflow
