#pragma once
// Where a program's bytes come from and go to.
//
// `TerminalIO` is polled, not pushed: the program's loop waits for `inputFd()` (bytes to read),
// `eventFd()` (a resize or a signal is pending) and, while output is held back, `writeReadyFd()`.
// Two implementations:
//
// - `LocalTerminal`: the process's own tty on fd 0/1. `start()` switches to raw mode; SIGWINCH
//   reports resizes; SIGTERM, SIGHUP, SIGINT and SIGQUIT end the program cleanly; the tty modes
//   (and visible cursor, main screen) are also restored if the process dies of SIGSEGV, SIGABRT,
//   SIGBUS, SIGFPE or SIGILL while the terminal is raw.
// - `StreamTerminal`: an abstract byte stream, such as an SSH channel. Input is pushed with
//   `feed()` from any thread, output goes to a write function, and window sizes are pushed with
//   `resize()`; `closeInput()` reports the end of input.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvor::term {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct TerminalEvents {
  bool resized = false;
  int signal = 0;  // a terminating signal that arrived, or 0
};

class TerminalIO {
 public:
  virtual ~TerminalIO() = default;

  // Prepares the terminal (raw mode). Called once, before any other call.
  virtual base::Status start() = 0;
  // Undoes `start()`. Idempotent; called on every exit path.
  virtual void restore() = 0;

  // Readable when input bytes, or the end of input, are available.
  virtual int inputFd() const = 0;
  // Reads available input: the byte count, 0 at the end of input, -1 when nothing is available.
  virtual long read(char* buf, std::size_t size) = 0;

  // Readable when events are pending (-1: never).
  virtual int eventFd() const { return -1; }
  virtual TerminalEvents takeEvents() { return {}; }

  // The current window size; 0×0 when unknown.
  virtual WindowSize size() = 0;

  // Writes every byte. False when the output is gone. Must not block indefinitely.
  virtual bool write(std::string_view bytes) = 0;

  // Writes what can be written without waiting: the bytes taken, or -1 when the output is gone.
  // A terminal that cannot tell writes everything, as write() does.
  virtual long writeSome(std::string_view bytes) {
    return write(bytes) ? static_cast<long>(bytes.size()) : -1;
  }
  // Readable once a writeSome that took less than everything may take more (-1: never needed).
  virtual int writeReadyFd() const { return -1; }

  // A terminal fed from another thread may do without descriptors (a service holds one terminal
  // per session, and descriptors are the scarcer resource): it calls `wake`, from any thread,
  // whenever input, an event or room may be there, and `takeWakes` says which since the last
  // call. False, and no call of `wake`, for a terminal whose descriptors are watched instead.
  enum Wake : unsigned { WakeInput = 1, WakeEvents = 2, WakeRoom = 4 };
  virtual bool setWaker(std::function<void()> /*wake*/) { return false; }
  virtual unsigned takeWakes() { return 0; }
};

class LocalTerminal final : public TerminalIO {
 public:
  LocalTerminal(int inFd = 0, int outFd = 1);
  ~LocalTerminal() override;

  base::Status start() override;
  void restore() override;
  int inputFd() const override { return inFd_; }
  long read(char* buf, std::size_t size) override;
  int eventFd() const override { return pipe_[0]; }
  TerminalEvents takeEvents() override;
  WindowSize size() override;
  bool write(std::string_view bytes) override;

 private:
  int inFd_, outFd_;
  int pipe_[2] = {-1, -1};
  bool started_ = false;
};

class StreamTerminal final : public TerminalIO {
 public:
  using WriteFn = std::function<bool(std::string_view)>;

  // Without `descriptors`, the terminal has none and wakes its program through setWaker.
  explicit StreamTerminal(WriteFn write, WindowSize initial = {}, bool descriptors = true);
  ~StreamTerminal() override;

  // Called by the owner of the stream, from any thread.
  void feed(std::string_view bytes);
  void closeInput();
  void resize(WindowSize size);

  // A stream that can take output without waiting: `fn` takes what fits (the byte count, -1
  // when the stream is gone), and the owner calls roomAgain() when more would fit. Set before
  // the terminal is used.
  using WriteSomeFn = std::function<long(std::string_view)>;
  void setWriteSome(WriteSomeFn fn);
  void roomAgain();

  base::Status start() override { return {}; }
  void restore() override {}
  int inputFd() const override { return inputEvent_; }
  long read(char* buf, std::size_t size) override;
  int eventFd() const override { return resizeEvent_; }
  TerminalEvents takeEvents() override;
  WindowSize size() override;
  bool write(std::string_view bytes) override;
  long writeSome(std::string_view bytes) override;
  int writeReadyFd() const override { return writeSome_ ? roomEvent_ : -1; }
  bool setWaker(std::function<void()> wake) override;
  unsigned takeWakes() override;

 private:
  // Tells the program that `what` may be there: through its descriptor, or its waker.
  void signal(unsigned what, int fd);

  const bool descriptors_;
  std::function<void()> waker_;  // under mutex_
  unsigned wakes_ = 0;           // under mutex_
  WriteFn write_;
  WriteSomeFn writeSome_;
  int roomEvent_ = -1;
  std::mutex mutex_;
  std::string input_;
  bool closed_ = false;
  bool resized_ = false;
  WindowSize size_;
  int inputEvent_ = -1;
  int resizeEvent_ = -1;
};

}  // namespace telvor::term
