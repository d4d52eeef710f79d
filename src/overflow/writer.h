#pragma once
// The output writer of the one-shot commands: passes a result through, or, when a byte limit is
// set, prints only its first `Limit` bytes, saves the whole result to a temporary file
// ("telvor-ask-<digits>.txt", owner-only) and ends with a trailer naming that file, so that an
// agent reading a pipe is not flooded while nothing is lost.
//
// Memory and disk stay bounded however long the output is: pieces go straight to the output
// stream or through a small fixed buffer to the file, which stops growing at `MaxFileBytes`.
// `Buffer` mode keeps the first `MaxBufferBytes` in memory and spills the rest to such a file.
// While output is held back (after the cut, or in `Buffer` mode) the writer notices a reader of
// the output that went away, drops what it held and takes nothing more (see readerGone).
// One flow uses a Writer at a time; it takes no locks.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace telvor::overflow {

// The temporary file stops growing here: a server that never ends its answer must not fill the
// disk.
inline constexpr int64_t kMaxFileBytes = int64_t{1} << 30;
// What `Buffer` mode keeps in memory before it spills to a temporary file.
inline constexpr int64_t kMaxBufferBytes = int64_t{8} << 20;

class Writer {
 public:
  // Set by the caller before the first Write.
  int64_t Limit = 0;                         // most bytes to print; 0 or less means no truncation
  bool Buffer = false;                       // collect everything and print it once in Finish
  std::FILE* Out = nullptr;                  // results; nullptr means the process's standard output
  std::FILE* ErrOut = nullptr;               // the writer's warnings; nullptr means standard error
  int64_t MaxFileBytes = kMaxFileBytes;      // most bytes the temporary file takes
  int64_t MaxBufferBytes = kMaxBufferBytes;  // most bytes `Buffer` mode keeps in memory

  Writer() = default;
  // A Writer dropped without Finish still closes its file: kept when it holds a cut result,
  // deleted otherwise.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes the next piece of output. Failures are handled inside: a temporary file that cannot be
  // created or written turns truncation (or buffering) off, with a warning, and what was held
  // back is printed.
  void Write(std::string_view text);

  // Called once after the last Write: prints what is still owed, then a newline, or the
  // truncation trailer when the output was cut.
  void Finish();

  // Hands what was printed so far to the output stream and flushes it. Away from a terminal,
  // printed text is gathered and reaches the stream only here, in Finish, or once a buffer's
  // worth has gathered: an answer of many small pieces then costs a write per batch of them.
  void flush();

  // True once the output's reader was found gone while output was held back: nobody can see the
  // rest, so the file is already removed and later pieces are dropped. The caller should stop
  // producing output, as for an interrupt.
  bool readerGone() const { return readerGone_; }

 private:
  struct TmpFile {
    int fd = -1;
    std::string path;
    std::string pending;  // bytes not yet handed to the file; bounded by a small fixed size
    int64_t saved = 0;    // bytes the file has taken; `pending` follows them in the output
    bool capped = false;  // reached MaxFileBytes: later bytes are not saved
  };

  std::FILE* out() const;
  std::FILE* errOut() const;
  void print(std::string_view text);
  // Hands the gathered text to the output stream, without flushing it.
  void drainPrinted();
  void finishOutput();
  bool createTmpFile();
  // Appends to the temporary file, up to MaxFileBytes; false with the reason in `error` on
  // failure.
  bool appendTmpFile(std::string_view text, std::string& error);
  bool addToTmpFile(std::string_view text, std::string& error);
  bool flushTmpFile(std::string& error);
  // Prints what the file took from `offset` on, read back from it; a failed read is warned of.
  void printSavedFrom(int64_t offset);
  // Turns truncation off after the temporary file failed.
  void abandonTmpFile(const std::string& error);
  void closeTmpFile(bool remove);
  // Buffer mode: keeps `text` in memory or in the spill file.
  void keep(std::string_view text);
  // Buffer mode: prints what was kept and turns buffering off, after the spill file failed.
  void abandonBuffer();
  void warnCapped(int64_t kept);
  // Looks whether the reader has gone; called every so many bytes held back.
  void checkReader();

  int64_t written = 0;
  int64_t total = 0;
  bool truncated = false;
  std::string buf;
  std::string printed_;               // printed, not yet handed to the output stream
  TmpFile tmpFile;                    // open when fd >= 0
  std::optional<bool> outIsTerminal_;  // looked up on the first print
  int64_t uncheckedBytes_ = 0;         // held back since the reader was last looked for
  bool readerGone_ = false;
};

}  // namespace telvor::overflow
