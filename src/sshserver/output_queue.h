#pragma once
// What a session's handler has written and the client has not yet been sent: a bounded byte
// queue between the handler's thread (which writes) and the connection's thread (which sends as
// the client's flow-control window allows).
//
// A write larger than the room left goes in piece by piece as the sender makes room, so the queue
// never holds more than its limit however large one write is (a full screen of a huge terminal
// is many megabytes); the writer waits meanwhile. Standard output and standard error keep their
// order. After `close()` writes fail at once and nothing more is sent.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace telvor::sshserver {

class OutputQueue {
 public:
  enum class Stream { Stdout, Stderr };

  struct Piece {
    Stream stream;
    std::string bytes;
  };

  // `onData` is called (outside the lock) whenever bytes were added, to wake the sender.
  explicit OutputQueue(std::size_t limit, std::function<void()> onData = {});

  // Queues every byte, waiting for room as needed. False once the queue is closed.
  bool push(Stream stream, std::string_view bytes);

  // Up to `max` bytes of the oldest output of one stream, left in the queue until `consume`.
  std::optional<Piece> front(std::size_t max) const;
  // Takes `n` bytes (at most what `front` returned) off the front.
  void consume(std::size_t n);

  bool empty() const;
  std::size_t size() const;

  // Drops what is queued and fails every write from now on; wakes a waiting writer.
  void close();
  bool closed() const;

 private:
  const std::size_t limit_;
  const std::function<void()> onData_;
  mutable std::mutex m_;
  std::condition_variable room_;
  std::deque<Piece> pieces_;
  std::size_t offset_ = 0;  // bytes of the first piece already sent
  std::size_t bytes_ = 0;   // bytes queued and not yet sent
  bool closed_ = false;
};

}  // namespace telvor::sshserver
