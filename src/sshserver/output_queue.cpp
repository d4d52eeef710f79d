/*
 * Cuts output into small pieces on the writer's side and joins them again on the sender's. push
 * and tryPush feed the bounded channel; front pulls from it through take into taken_ and returns a
 * copy, and consume then advances offset_ by what was really sent. Only the channel, the context
 * and the atomic counter are shared between threads, while taken_, offset_ and batch_ belong to
 * the sender.
 */
#include "sshserver/output_queue.h"

#include <algorithm>
#include <utility>

namespace telvor::sshserver {

namespace {
constexpr std::size_t kMaxPiece = 16 * 1024;
// The sender merges small pieces up to this; a send is never larger anyway.
constexpr std::size_t kMaxMerged = 64 * 1024;

// A limit of 1 MiB gives 16 KiB pieces, a limit of 1000 gives 250, and a limit below 4 still gives
// 1, so the division in the constructor is never by zero.
std::size_t pieceSize(std::size_t limit) {
  return std::clamp<std::size_t>(limit / 4, 1, kMaxPiece);
}
}  // namespace

// piece_ must stay declared before channel_, whose capacity is computed from it: a limit of 100000
// gives 6 pieces of 16384 bytes, 98304 in all. A limit of 0 counts as 1.
OutputQueue::OutputQueue(std::size_t limit, std::function<void()> onData)
    : piece_(pieceSize(std::max<std::size_t>(limit, 1))),
      onData_(std::move(onData)),
      channel_(std::max<std::size_t>(limit, 1) / piece_),
      open_(base::Context::background()) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  open_ = ctx;
  closeNow_ = cancel;
}

bool OutputQueue::push(Stream stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), piece_);
    // Cancelling open_ ends a wait for room. Earlier pieces of the same call may already have been
    // queued when this returns false.
    if (!channel_.send(open_, Piece{stream, std::string(bytes.substr(0, n))})) return false;
    waiting_ += static_cast<std::int64_t>(n);
    bytes.remove_prefix(n);
    if (onData_) onData_();
  }
  return true;
}

long OutputQueue::tryPush(Stream stream, std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::size_t n = std::min(bytes.size() - taken, piece_);
    Piece piece{stream, std::string(bytes.substr(taken, n))};
    if (!channel_.trySend(piece)) break;
    waiting_ += static_cast<std::int64_t>(n);
    taken += n;
  }
  if (taken > 0 && onData_) onData_();
  // A close after some pieces went in still returns their count; the next call reports -1.
  if (taken == 0 && channel_.closed()) return -1;
  return static_cast<long>(taken);
}

void OutputQueue::take() {
  channel_.tryRecvAll(batch_);
  for (auto& piece : batch_) {
    waiting_ -= static_cast<std::int64_t>(piece.bytes.size());
    Piece* last = taken_.empty() ? nullptr : &taken_.back();
    // The first piece may be partly sent: merging into it would move its offset's meaning.
    if (last != nullptr && last->stream == piece.stream && (taken_.size() > 1 || offset_ == 0) &&
        last->bytes.size() + piece.bytes.size() <= kMaxMerged) {
      last->bytes += piece.bytes;
    } else {
      taken_.push_back(std::move(piece));
    }
  }
  batch_.clear();
}

std::optional<OutputQueue::Piece> OutputQueue::front(std::size_t max) {
  // close() may run on another thread and must not touch taken_, so the sender discards its own
  // side here.
  if (channel_.closed()) {
    taken_.clear();
    offset_ = 0;
  }
  if (max == 0) return std::nullopt;
  // Only when the front run would not fill the send: the rest waits in the bounded channel.
  if (taken_.size() <= 1 && (taken_.empty() || taken_.front().bytes.size() - offset_ < max)) {
    take();
  }
  if (taken_.empty()) return std::nullopt;
  const Piece& first = taken_.front();
  return Piece{first.stream, first.bytes.substr(offset_, max)};
}

// May run across several pieces; anything beyond what is held is ignored.
void OutputQueue::consume(std::size_t n) {
  while (n > 0 && !taken_.empty()) {
    const std::size_t left = taken_.front().bytes.size() - offset_;
    const std::size_t step = std::min(n, left);
    offset_ += step;
    n -= step;
    if (offset_ == taken_.front().bytes.size()) {
      taken_.pop_front();
      offset_ = 0;
    }
  }
}

bool OutputQueue::empty() const {
  return channel_.closed() || (taken_.empty() && channel_.size() == 0);
}

std::size_t OutputQueue::size() const {
  return static_cast<std::size_t>(std::max<std::int64_t>(waiting_.load(), 0));
}

// Cancelling the context releases a writer blocked in push.
void OutputQueue::close() {
  closeNow_();
  channel_.close();
  // What was queued is dropped; the sender's side is the sender's to clear (see front).
  std::vector<Piece> dropped;
  channel_.tryRecvAll(dropped);
  for (const auto& piece : dropped) waiting_ -= static_cast<std::int64_t>(piece.bytes.size());
}

bool OutputQueue::closed() const {
  return channel_.closed();
}

}  // namespace telvor::sshserver
