#pragma once
// What a session's handler has written and the client has not yet been sent: the bytes go from
// the handler's thread (which writes) to the connection's thread (which sends as the client's
// flow-control window allows) through a bounded base::Channel of pieces.
//
// A write is cut into pieces of at most a quarter of the limit (16 KiB at most), and the channel
// holds at most the limit's worth of them, so the queue never holds more than its limit however
// large one write is (a full screen of a huge terminal is many megabytes); the writer waits for
// room meanwhile. The sender merges what it takes of one stream into larger sends. Standard output
// and standard error keep their order. After `close()` writes fail at once and nothing more is
// sent.
//
// `push` and `close` may be called from any thread; `front`, `consume` and `empty` by the one
// sender only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace telvor::sshserver {

class OutputQueue {
 public:
  enum class Stream { Stdout, Stderr };

  struct Piece {
    Stream stream;
    std::string bytes;
  };

  // `onData` is called whenever bytes were added, to wake the sender.
  explicit OutputQueue(std::size_t limit, std::function<void()> onData = {});

  // Queues every byte, waiting for room as needed. False once the queue is closed.
  bool push(Stream stream, std::string_view bytes);
  // Queues what fits without waiting: the bytes taken, -1 once the queue is closed.
  long tryPush(Stream stream, std::string_view bytes);
  // Called by the sender, once a queue that was full has room again (see Channel::setOnRoom).
  void setOnRoom(std::function<void()> fn) { channel_.setOnRoom(std::move(fn)); }

  // Up to `max` bytes of the oldest output of one stream, left in the queue until `consume`.
  std::optional<Piece> front(std::size_t max);
  // Takes `n` bytes (at most what `front` returned) off the front.
  void consume(std::size_t n);

  bool empty() const;
  // Bytes waiting in the hand-over, not yet taken by the sender.
  std::size_t size() const;

  // Drops what is queued and fails every write from now on; wakes a waiting writer.
  void close();
  bool closed() const;

 private:
  // Moves what the channel holds to the sender's side, merging runs of one stream.
  void take();

  const std::size_t piece_;
  const std::function<void()> onData_;
  base::Channel<Piece> channel_;
  base::Context open_;
  base::CancelFunc closeNow_;
  // Counted by the writer once a piece is in and by the sender once it is out: for an instant
  // the second may come first, hence signed.
  std::atomic<std::int64_t> waiting_{0};
  // The sender's side.
  std::deque<Piece> taken_;
  std::size_t offset_ = 0;  // bytes of the first taken piece already sent
  std::vector<Piece> batch_;
};

}  // namespace telvor::sshserver
