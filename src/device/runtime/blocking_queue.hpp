#pragma once
// The bounded-or-not FIFO under every channel and mailbox of the runtime,
// and how long a take from it may wait.
//
// Contract:
// - A queue holds at most `capacity` items, counting room that `reserve`
//   took and that is not yet filled or given back; `UNBOUNDED` sets no
//   bound. Items leave in the order they entered, each to one taker.
// - `push` and `reserve` either wait for room or report `Full` at once;
//   both report `Closed` once the queue is closed. A refused item is not
//   constructed, so the caller's argument stays as it was.
// - `pop` hands out what is left even after a close, and reports `Closed`
//   only for a closed queue that is empty, `TimedOut` when the deadline
//   passes first. It may spin briefly before it blocks (see spin_gauge.hpp),
//   never beyond its deadline.
// - `close` and `close_and_take` wake every waiter; the latter hands the
//   items back for the caller to release outside the queue's lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "device/runtime/ring.hpp"
#include "device/runtime/spin_gauge.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

// How long a take from a queue may wait.
struct Deadline {
  enum class Kind : std::uint8_t { Never, At, Forever };
  Kind kind;
  std::chrono::steady_clock::time_point at{};

  static Deadline never() { return {Kind::Never}; }
  static Deadline forever() { return {Kind::Forever}; }
  static Deadline until(std::chrono::steady_clock::time_point at) { return {Kind::At, at}; }
  static Deadline after(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return until(now);
    if (timeout > std::chrono::steady_clock::time_point::max() - now) return forever();
    return until(now + timeout);
  }

  // Whether a take may spin before it blocks: not when it must not wait, and
  // not when the deadline comes sooner than a spin could end, which would
  // then overrun it.
  bool spins() const {
    switch (kind) {
      case Kind::Never: return false;
      case Kind::Forever: return true;
      case Kind::At: break;
    }
    return at - std::chrono::steady_clock::now() > LONGEST_SPIN;
  }
};

enum class PushOutcome : std::uint8_t { Pushed, Full, Closed };
enum class PopOutcome : std::uint8_t { Item, TimedOut, Closed };

// The bounded-or-not FIFO under every channel and mailbox: one lock per push
// and per pop, no waiting but on its two condition variables.
template <class T>
class BlockingQueue {
 public:
  static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {
    assert_that(capacity >= 1, "a queue holds at least one item");
  }

  // Constructs the item from `item` only when it is accepted; a refused
  // argument is left as it was.
  template <class U>
  PushOutcome push(U&& item, bool wait_for_room) {
    std::unique_lock lock(mutex_);
    if (PushOutcome room = wait_for_room_locked(lock, wait_for_room); room != PushOutcome::Pushed) return room;
    return push_locked(lock, std::forward<U>(item));
  }

  // Takes room for one item as `push` would, without the item: the room
  // counts as taken until `fill` uses it or `unreserve` gives it back.
  PushOutcome reserve(bool wait_for_room) {
    std::unique_lock lock(mutex_);
    const PushOutcome room = wait_for_room_locked(lock, wait_for_room);
    if (room == PushOutcome::Pushed) ++reserved_;
    return room;
  }

  // Puts an item into room that `reserve` took, which is used up either way:
  // only a queue closed meanwhile refuses it (the argument is then left as
  // it was).
  template <class U>
  PushOutcome fill(U&& item) {
    std::unique_lock lock(mutex_);
    assert_that(reserved_ > 0, "an item fills room that was reserved for it");
    --reserved_;
    if (closed_) return PushOutcome::Closed;
    return push_locked(lock, std::forward<U>(item));
  }

  void unreserve() {
    {
      std::lock_guard lock(mutex_);
      assert_that(reserved_ > 0, "only reserved room is given back");
      --reserved_;
    }
    writable_.notify_one();
  }

  // Items are taken even from a closed queue until it is empty.
  PopOutcome pop(std::optional<T>& out, const Deadline& deadline) {
    const auto ready = [this] {
      return count_.load(std::memory_order_acquire) != 0 || closed_hint_.load(std::memory_order_acquire);
    };
    if (!deadline.spins() || ready()) return take(out, deadline);
    const SpinGauge::Clock::time_point started = SpinGauge::Clock::now();
    if (spin_.spin(ready, started)) return take(out, deadline);
    SpinGauge::Clock::time_point filled{};
    const PopOutcome outcome = take(out, deadline, &filled);
    // The partner answered when the item came; a wait that ended without
    // one lasted at least until now.
    spin_.learn((outcome == PopOutcome::Item ? filled : SpinGauge::Clock::now()) - started);
    return outcome;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closed_hint_.store(true, std::memory_order_release);
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  // Closes the queue and hands back what it held, for the caller to release
  // outside the lock (an item's destructor may wake other threads).
  Ring<T> close_and_take() {
    Ring<T> taken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      closed_hint_.store(true, std::memory_order_release);
      std::swap(taken, items_);
      count_.store(0, std::memory_order_release);
    }
    readable_.notify_all();
    writable_.notify_all();
    return taken;
  }

 private:
  // `filled`, when given, receives the time at which the queue last turned
  // from empty to holding an item.
  PopOutcome take(std::optional<T>& out, const Deadline& deadline, SpinGauge::Clock::time_point* filled = nullptr) {
    std::unique_lock lock(mutex_);
    while (items_.empty()) {
      if (closed_) return PopOutcome::Closed;
      switch (deadline.kind) {
        case Deadline::Kind::Never: return PopOutcome::TimedOut;
        case Deadline::Kind::Forever: readable_.wait(lock); break;
        case Deadline::Kind::At:
          if (readable_.wait_until(lock, deadline.at) == std::cv_status::timeout && items_.empty()) {
            return closed_ ? PopOutcome::Closed : PopOutcome::TimedOut;
          }
          break;
      }
    }
    if (filled != nullptr) *filled = filled_at_;
    out.emplace(items_.pop());
    count_.store(items_.size(), std::memory_order_release);
    lock.unlock();
    writable_.notify_one();
    return PopOutcome::Item;
  }

  // Pushed when there is room (or once there is, when waiting), else why not.
  PushOutcome wait_for_room_locked(std::unique_lock<std::mutex>& lock, bool wait_for_room) {
    while (!closed_ && items_.size() + reserved_ >= capacity_) {
      if (!wait_for_room) return PushOutcome::Full;
      writable_.wait(lock);
    }
    return closed_ ? PushOutcome::Closed : PushOutcome::Pushed;
  }

  template <class U>
  PushOutcome push_locked(std::unique_lock<std::mutex>& lock, U&& item) {
    if (items_.empty()) filled_at_ = SpinGauge::Clock::now();
    items_.push(std::forward<U>(item));
    count_.store(items_.size(), std::memory_order_release);
    lock.unlock();
    readable_.notify_one();
    return PushOutcome::Pushed;
  }

  std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  Ring<T> items_;
  const std::size_t capacity_;
  // Room taken by `reserve` and not yet filled or given back.
  std::size_t reserved_ = 0;
  bool closed_ = false;
  // When the last push into an empty queue came: a taker that blocked learns
  // its partner's answer time from it, not from its own wake-up.
  SpinGauge::Clock::time_point filled_at_{};
  // Mirrors of items_.size() and closed_, written under the lock, that a
  // taker spins on before it takes the lock.
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_hint_{false};
  SpinGauge spin_;
};

}  // namespace npu::detail
