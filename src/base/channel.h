#pragma once
// A bounded multi-producer, multi-consumer queue that can be closed.
//
// `send` waits for room and gives up when its context is done; `trySend` never waits; `recv`
// returns nothing once the queue is closed and drained. Waiters are only woken when somebody is
// actually waiting, so a busy reader costs no thread wake-up per item.
//
// For streams of many small items there is a batch interface: `trySendSome` hands over a whole
// batch with at most one wake-up, and `recvAll` takes everything queued under one lock. The two
// also trade spent items: a batch reader gives back the items it has finished with, and a batch
// sender takes them in exchange for what it hands over, so items that own memory are released by
// the thread that made them: with two threads, that spares the allocator a contended lock per
// item. The items live in a fixed ring, so passing them through allocates nothing.
//
// This is the one hand-over between threads of the program: streamed events, a UI program's
// messages and a session's output all pass through it. A reader that must not hold a thread
// while it waits (an event loop) asks to be told once the channel is readable (`whenReadable`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"

namespace telvor::base {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        ring_(std::make_unique<std::optional<T>[]>(capacity_)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room. False when the channel is closed or the context ended first.
  bool send(const Context& ctx, T value) {
    CancelRegistration wake;  // released after the lock: see recvUntil
    std::unique_lock lock(mutex_);
    if (!waitForRoom(lock, ctx, wake)) return false;
    push(lock, std::move(value));
    notifyReadable(lock);
    return true;
  }

  // False, leaving `value` untouched, when the channel is full or closed.
  bool trySend(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_ || count_ >= capacity_) return false;
    push(lock, std::move(value));
    notifyReadable(lock);
    return true;
  }

  // Moves items from the front of `items` while there is room, waking a waiting reader once.
  // Returns how many were taken; none when the channel is closed. The taken elements are left
  // valid but unspecified: moved-from, or holding spent items given back by a batch reader.
  std::size_t trySendSome(std::span<T> items) {
    std::unique_lock lock(mutex_);
    if (closed_) return 0;
    std::size_t taken = 0;
    while (taken < items.size() && count_ < capacity_) {
      pushBack(std::move(items[taken]));
      if (!spent_.empty()) {
        items[taken] = std::move(spent_.back());
        spent_.pop_back();
      }
      ++taken;
    }
    noteFull();
    if (taken > 0 && receivers_ > 0) readable_.notify_one();
    if (taken > 0) notifyReadable(lock);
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
    waitForItem(lock, ctx, wake);
    return popLocked(lock);
  }

  // Takes an item if one is ready, without waiting.
  std::optional<T> tryRecv() {
    std::unique_lock lock(mutex_);
    return popLocked(lock);
  }

  // Waits for an item, then replaces the contents of `batch` with every queued item. The items
  // `batch` held are given back as spent (see above). False once the channel is closed and empty.
  bool recvAll(std::vector<T>& batch) {
    CancelRegistration wake;  // released after the lock: see recvUntil
    std::unique_lock lock(mutex_);
    if (count_ == 0 && !closed_) awaitBriefly(lock);
    waitForItem(lock, Context::background(), wake);
    return exchangeLocked(lock, batch) > 0;
  }

  // Like recvAll, but waits no longer than `until` (nothing: no limit) and never spins; `batch`
  // is then empty. The items `batch` held are dropped, not given back.
  bool recvAllUntil(std::vector<T>& batch,
                    std::optional<std::chrono::steady_clock::time_point> until) {
    batch.clear();
    std::unique_lock lock(mutex_);
    while (count_ == 0 && !closed_) {
      ++receivers_;
      if (until) {
        const bool timedOut = readable_.wait_until(lock, *until) == std::cv_status::timeout;
        --receivers_;
        if (timedOut) break;
      } else {
        readable_.wait(lock);
        --receivers_;
      }
    }
    return exchangeLocked(lock, batch) > 0;
  }

  // Calls `fn` once, outside the lock, as soon as an item is queued or the channel is closed: at
  // once, on this thread, when that is already so; otherwise on the thread that sends or closes,
  // which must not be kept waiting (hand the work on). One reader waits this way at a time; a
  // later call replaces an earlier one that has not fired.
  void whenReadable(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0 && !closed_) {
        onReadable_ = std::move(fn);
        return;
      }
    }
    if (fn) fn();
  }

  // Like recvAll, without waiting; returns how many items `batch` now holds.
  std::size_t tryRecvAll(std::vector<T>& batch) {
    std::unique_lock lock(mutex_);
    return exchangeLocked(lock, batch);
  }

  // Idempotent. Items already queued stay readable.
  void close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    noteReadable();
    readable_.notify_all();
    writable_.notify_all();
    auto fn = std::move(onReadable_);
    onReadable_ = nullptr;
    lock.unlock();
    if (fn) fn();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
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
  // A batch reader on a busy stream usually finds the next batch on its way: a few microseconds
  // of waiting awake spare both threads a sleep and a wake-up, which cost far more.
  void awaitBriefly(std::unique_lock<std::mutex>& lock) {
    constexpr auto kBriefWait = std::chrono::microseconds(50);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kBriefWait;
    for (int i = 1; !readableHint_.load(std::memory_order_acquire); ++i) {
      cpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    lock.lock();
  }

  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // Fires a waiting `whenReadable` callback; leaves the lock released.
  void notifyReadable(std::unique_lock<std::mutex>& lock) {
    if (!onReadable_) return;
    auto fn = std::move(onReadable_);
    onReadable_ = nullptr;
    lock.unlock();
    fn();
  }

  void noteReadable() {
    readableHint_.store(count_ > 0 || closed_, std::memory_order_release);
  }

  void waitForItem(std::unique_lock<std::mutex>& lock, const Context& ctx,
                   CancelRegistration& wake) {
    while (count_ == 0 && !closed_ && !ctx.done()) {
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
  }

  bool waitForRoom(std::unique_lock<std::mutex>& lock, const Context& ctx,
                   CancelRegistration& wake) {
    while (!closed_ && count_ >= capacity_ && !ctx.done()) {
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
    return !closed_ && count_ < capacity_;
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
    pushBack(std::move(value));
    noteFull();
    if (receivers_ > 0) readable_.notify_one();
  }

  void pushBack(T&& value) {
    ring_[(head_ + count_) % capacity_].emplace(std::move(value));
    ++count_;
  }

  T popFront() {
    std::optional<T>& slot = ring_[head_];
    T item(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    noteReadable();
    return item;
  }

  void noteFull() {
    if (count_ >= capacity_) filledUp_ = true;
    noteReadable();
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(popFront());
    afterTaking(lock, 1);
    return item;
  }

  std::size_t exchangeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& batch) {
    // Only batch readers give items back: a channel used otherwise never pays for the room.
    if (!batch.empty() && spent_.capacity() == 0) spent_.reserve(kMaxSpentRings * capacity_);
    for (auto& item : batch) {
      if (spent_.size() == spent_.capacity()) break;  // the rest are dropped here
      spent_.push_back(std::move(item));
    }
    batch.clear();
    const std::size_t taken = count_;
    while (count_ > 0) batch.push_back(popFront());
    if (taken > 0) afterTaking(lock, taken);
    return taken;
  }

  // Wakes senders waiting for room and, once a full channel is down to half, the room callback
  // (called after unlocking).
  void afterTaking(std::unique_lock<std::mutex>& lock, std::size_t taken) {
    if (senders_ > 0) {
      if (taken == 1) {
        writable_.notify_one();
      } else {
        writable_.notify_all();
      }
    }
    if (filledUp_ && count_ <= capacity_ / 2) {
      filledUp_ = false;
      if (onRoom_) {
        auto onRoom = onRoom_;
        lock.unlock();
        onRoom();
      }
    }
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
  std::unique_ptr<std::optional<T>[]> ring_;  // `count_` items from `head_`, wrapping around
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<bool> readableHint_{false};  // count_ > 0 || closed_, for waiting without the lock
  // Given back by batch readers, for batch senders to release. Two rings' worth: a reader may
  // give back twice (once before it waits) before the sender's next hand-over takes any.
  static constexpr std::size_t kMaxSpentRings = 2;
  std::vector<T> spent_;
  std::size_t receivers_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool filledUp_ = false;  // full since the last room callback
  std::function<void()> onRoom_;
  std::function<void()> onReadable_;  // one waiting reader (see whenReadable)
};

}  // namespace telvor::base
