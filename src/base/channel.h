#pragma once
// A bounded multi-producer, multi-consumer queue that can be closed.
//
// `send` waits for room and gives up when its context is done; `trySend` never waits; `recv`
// returns nothing once the queue is closed and drained. Waiters are only woken when somebody is
// actually waiting, so a busy reader costs no thread wake-up per item, and `trySendSome` hands
// over a whole batch with at most one wake-up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <utility>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace telvor::base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. False when the channel is closed or the context ended first.
  bool send(const Context& ctx, T value) {
    CancelRegistration wake;  // released after the lock: see recvUntil
    std::unique_lock lock(mutex_);
    if (!waitForRoom(lock, ctx, wake)) return false;
    push(lock, std::move(value));
    return true;
  }

  // False, leaving `value` untouched, when the channel is full or closed.
  bool trySend(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    push(lock, std::move(value));
    return true;
  }

  // Moves items from the front of `items` while there is room, waking a waiting reader once.
  // Returns how many were taken; none when the channel is closed.
  std::size_t trySendSome(std::deque<T>& items) {
    std::unique_lock lock(mutex_);
    if (closed_) return 0;
    std::size_t taken = 0;
    while (!items.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(items.front()));
      items.pop_front();
      ++taken;
    }
    noteFull();
    if (taken > 0 && receivers_ > 0) readable_.notify_one();
    return taken;
  }

  // Waits for an item. Nothing once the channel is closed and empty.
  std::optional<T> recv() { return recvUntil(Context::background()); }

  // Like recv, but also gives up (returning nothing) when the context is done.
  std::optional<T> recvUntil(const Context& ctx) {
    // Declared before the lock so that it is released after it: releasing a registration waits
    // for its callback if that is running on another thread, and the callback takes the lock.
    CancelRegistration wake;
    std::unique_lock lock(mutex_);
    while (items_.empty() && !closed_ && !ctx.done()) {
      if (!wake) {
        // Registered outside the lock: the callback runs at once if the context is already done.
        lock.unlock();
        wake = ctx.onCancel([this] { wakeAll(); });
        lock.lock();
        continue;
      }
      ++receivers_;
      waitBounded(lock, readable_, ctx);
      --receivers_;
    }
    return popLocked(lock);
  }

  // Takes an item if one is ready, without waiting.
  std::optional<T> tryRecv() {
    std::unique_lock lock(mutex_);
    return popLocked(lock);
  }

  // Idempotent. Items already queued stay readable.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    readable_.notify_all();
    writable_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // Called (outside the lock) once a channel that was full has been drained to half its capacity;
  // a paused producer uses it to resume. Waiting for half rather than the first free slot lets a
  // producer refill in batches instead of waking once per item.
  void setOnRoom(std::function<void()> onRoom) {
    std::lock_guard lock(mutex_);
    onRoom_ = std::move(onRoom);
  }

 private:
  bool waitForRoom(std::unique_lock<std::mutex>& lock, const Context& ctx,
                   CancelRegistration& wake) {
    while (!closed_ && items_.size() >= capacity_ && !ctx.done()) {
      if (!wake) {
        lock.unlock();
        wake = ctx.onCancel([this] { wakeAll(); });
        lock.lock();
        continue;
      }
      ++senders_;
      waitBounded(lock, writable_, ctx);
      --senders_;
    }
    return !closed_ && items_.size() < capacity_;
  }

  void waitBounded(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const Context& ctx) {
    if (auto deadline = ctx.deadline()) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }

  void push(std::unique_lock<std::mutex>&, T&& value) {
    items_.push_back(std::move(value));
    noteFull();
    if (receivers_ > 0) readable_.notify_one();
  }

  void noteFull() {
    if (items_.size() >= capacity_) filledUp_ = true;
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (senders_ > 0) writable_.notify_one();
    if (filledUp_ && items_.size() <= capacity_ / 2) {
      filledUp_ = false;
      if (onRoom_) {
        auto onRoom = onRoom_;
        lock.unlock();
        onRoom();
      }
    }
    return item;
  }

  void wakeAll() {
    std::lock_guard lock(mutex_);
    readable_.notify_all();
    writable_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_;
  std::size_t receivers_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool filledUp_ = false;  // full since the last room callback
  std::function<void()> onRoom_;
};

}  // namespace telvor::base
