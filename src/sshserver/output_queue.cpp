#include "sshserver/output_queue.h"

#include <algorithm>
#include <utility>

namespace telvor::sshserver {

OutputQueue::OutputQueue(std::size_t limit, std::function<void()> onData)
    : limit_(std::max<std::size_t>(limit, 1)), onData_(std::move(onData)) {}

bool OutputQueue::push(Stream stream, std::string_view bytes) {
  while (!bytes.empty()) {
    {
      std::unique_lock lock(m_);
      room_.wait(lock, [&] { return closed_ || bytes_ < limit_; });
      if (closed_) return false;
      const std::size_t take = std::min(bytes.size(), limit_ - bytes_);
      if (!pieces_.empty() && pieces_.back().stream == stream &&
          (pieces_.size() > 1 || offset_ == 0)) {
        pieces_.back().bytes.append(bytes.substr(0, take));
      } else {
        pieces_.push_back(Piece{stream, std::string(bytes.substr(0, take))});
      }
      bytes_ += take;
      bytes.remove_prefix(take);
    }
    if (onData_) onData_();
  }
  return true;
}

std::optional<OutputQueue::Piece> OutputQueue::front(std::size_t max) const {
  std::lock_guard lock(m_);
  if (pieces_.empty() || max == 0) return std::nullopt;
  const Piece& first = pieces_.front();
  return Piece{first.stream, first.bytes.substr(offset_, max)};
}

void OutputQueue::consume(std::size_t n) {
  {
    std::lock_guard lock(m_);
    while (n > 0 && !pieces_.empty()) {
      const std::size_t left = pieces_.front().bytes.size() - offset_;
      const std::size_t take = std::min(n, left);
      offset_ += take;
      bytes_ -= take;
      n -= take;
      if (offset_ == pieces_.front().bytes.size()) {
        pieces_.pop_front();
        offset_ = 0;
      }
    }
  }
  room_.notify_all();
}

bool OutputQueue::empty() const {
  std::lock_guard lock(m_);
  return bytes_ == 0;
}

std::size_t OutputQueue::size() const {
  std::lock_guard lock(m_);
  return bytes_;
}

void OutputQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
    pieces_.clear();
    offset_ = 0;
    bytes_ = 0;
  }
  room_.notify_all();
}

bool OutputQueue::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace telvor::sshserver
