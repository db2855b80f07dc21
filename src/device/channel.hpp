#pragma once
// Channels between threads of the device: the unbounded host channel that
// carries commits and interrupts to the host, and the capacity-1 channels
// through which two PEs hand over a transfer buffer. Both kinds share one
// implementation: a FIFO behind one mutex, with a bound that is either a
// number of items or none. The spin with which a taker, and the actor
// runtime's waiter for a reply, bridge a short wait before they block is
// kept here too.
//
// Contract:
// - `unbounded_channel<T>()` and `bounded_channel<T>(capacity)` return the
//   two ends of a new channel. Both ends can be copied; every copy is a
//   further sender or receiver of the same channel (many producers, many
//   consumers). Items leave in the order they entered, each to exactly one
//   receiver. An item is moved in and moved out, never copied.
// - `Sender::send` never waits on an unbounded channel; on a bounded one it
//   waits while the channel is full. It fails with "sending on a disconnected
//   channel" once every receiver is gone or the channel is closed; a refused
//   item stays with the caller (the argument is not moved from).
// - `Receiver::receive` waits until an item is there. Items still in the
//   channel are handed out first; only an empty channel whose senders are all
//   gone, or which is closed, fails, with "receiving on an empty and
//   disconnected channel". `receive_for` and `receive_until` give up after
//   the time-out or at the deadline and then return no item; `try_receive`
//   does not wait at all. Time is measured on the steady clock; a time-out
//   whose deadline the clock cannot express waits without limit.
// - `close()`, on any end, disconnects the channel for good: every waiting
//   sender and receiver wakes, later sends fail, receivers take what is left
//   and then fail. Whoever owns a channel whose partner may never come (the
//   rendezvous table of PE-to-PE transfers) closes it so that no thread
//   stays blocked on it.
// - When the last receiver is gone, items still in the channel are
//   released at once.
// - Failures are reports that carry a `ChannelError`; the value of an
//   operation is never an exception. Using a moved-from end is a fatal error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/threads.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

enum class ChannelError : std::uint8_t { SendDisconnected, ReceiveDisconnected };

// "sending on a disconnected channel", "receiving on an empty and disconnected channel".
void display_fmt(std::string& out, ChannelError error);
// `SendDisconnected`, `ReceiveDisconnected`.
void debug_fmt(DebugOut& out, ChannelError error);

namespace detail {

// FIFO storage that grows by doubling and never shrinks, so that a queue in
// steady use allocates nothing per item.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  template <class U>
  void push(U&& item) {
    if (size_ == slots_.size()) grow();
    slots_[wrap(head_ + size_)].emplace(std::forward<U>(item));
    ++size_;
  }

  T pop() {
    std::optional<T>& slot = slots_[head_];
    T item = std::move(*slot);
    slot.reset();
    head_ = wrap(head_ + 1);
    --size_;
    return item;
  }

 private:
  std::size_t wrap(std::size_t index) const { return index >= slots_.size() ? index - slots_.size() : index; }

  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(4, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) {
      std::optional<T>& slot = slots_[wrap(head_ + i)];
      bigger[i].emplace(std::move(*slot));
      slot.reset();
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Spinning before blocking, bounded and learnt.
//
// A hand-off between two device threads that both have a core is answered
// within microseconds, sooner than a blocked thread wakes, so a waiter looks
// for its item a little while before it blocks. Spinning pays only while
// the partner runs, and costs a core for as long as it lasts:
// - A gauge per waiting place (a queue; a thread's replies of one type)
//   keeps the spin's budget, a time. After each wait the budget moves a
//   quarter of the way towards twice what the wait took, or towards
//   LEAST_SPIN when the wait outlasted LONGEST_SPIN: an idle device's waits
//   wear it down to almost nothing, the waits of a busy exchange build it up.
// - Fewer threads of the process spin at a time than it has CPUs to run on
//   (and never more than MAX_SPINNERS), so that whoever is to answer keeps a
//   core. A waiter that finds no free place to spin yields its core a few
//   times and then blocks, and a spin that lasts beyond PAUSED_SPIN yields
//   between its looks instead of pausing: a partner waiting for this very
//   core gets it.
inline constexpr std::chrono::nanoseconds LEAST_SPIN = std::chrono::microseconds(1);
inline constexpr std::chrono::nanoseconds LONGEST_SPIN = std::chrono::microseconds(50);
inline constexpr std::chrono::nanoseconds PAUSED_SPIN = std::chrono::microseconds(20);
inline constexpr std::size_t MAX_SPINNERS = 4;
inline constexpr int YIELDS_WITHOUT_PLACE = 2;

// One of the process's places to spin, taken if one is free and given back
// at the end of the scope.
class SpinPlace {
 public:
  SpinPlace();
  SpinPlace(const SpinPlace&) = delete;
  SpinPlace& operator=(const SpinPlace&) = delete;
  ~SpinPlace();

  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

class SpinGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // Looks at `ready` until it holds or the budget is spent, counting from
  // `started`, when the wait began; whether it held. A wait that ends in the
  // spin is learnt here; one that goes on to block is told to `learn` when
  // it ends.
  template <class Ready>
  bool spin(Ready&& ready, Clock::time_point started) {
    const auto budget = std::chrono::nanoseconds(budget_ns_.load(std::memory_order_relaxed));
    const SpinPlace place;
    if (!place.taken()) {
      for (int look = 0; look < YIELDS_WITHOUT_PLACE; ++look) {
        yield_core();
        if (ready()) {
          learn(Clock::now() - started);
          return true;
        }
      }
      return false;
    }
    constexpr unsigned LOOKS_PER_CLOCK = 32;
    bool pausing = true;
    for (unsigned look = 1;; ++look) {
      if (pausing) {
        pause_briefly();
      } else {
        yield_core();
      }
      if (ready()) {
        learn(Clock::now() - started);
        return true;
      }
      if (pausing && look % LOOKS_PER_CLOCK != 0) continue;
      const auto spent = Clock::now() - started;
      if (spent >= budget) return false;
      pausing = spent < PAUSED_SPIN;
    }
  }

  // Moves the budget after a wait of `waited`, from its start to its item.
  void learn(std::chrono::nanoseconds waited) {
    const std::int64_t target = waited > LONGEST_SPIN
                                    ? LEAST_SPIN.count()
                                    : std::clamp(2 * waited.count(), LEAST_SPIN.count(), LONGEST_SPIN.count());
    const std::int64_t budget = budget_ns_.load(std::memory_order_relaxed);
    budget_ns_.store(budget + (target - budget) / 4, std::memory_order_relaxed);
  }

  std::chrono::nanoseconds budget() const {
    return std::chrono::nanoseconds(budget_ns_.load(std::memory_order_relaxed));
  }

 private:
  // Shared by the threads that wait at one place; a lost update only slows
  // the learning.
  std::atomic<std::int64_t> budget_ns_{std::chrono::nanoseconds(std::chrono::microseconds(10)).count()};
};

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
    const PopOutcome outcome = take(out, deadline);
    spin_.learn(SpinGauge::Clock::now() - started);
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
  PopOutcome take(std::optional<T>& out, const Deadline& deadline) {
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
  // Mirrors of items_.size() and closed_, written under the lock, that a
  // taker spins on before it takes the lock.
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_hint_{false};
  SpinGauge spin_;
};

struct ChannelFactory;

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : queue(capacity) {}
  BlockingQueue<T> queue;
  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    // The last sender gone: receivers take what is left, then fail.
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->queue.close();
  }

  [[nodiscard]] Result<void> send(T&& item, std::source_location location = std::source_location::current()) const {
    if (live().queue.push(std::move(item), true) == detail::PushOutcome::Pushed) return {};
    return fail(ChannelError::SendDisconnected, location);
  }

  void close() const { live().queue.close(); }

 private:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  detail::ChannelState<T>& live() const {
    assert_that(state_ != nullptr, "a moved-from channel end is not used");
    return *state_;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  friend struct detail::ChannelFactory;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    // The last receiver gone: nobody can take the items, so they go now.
    if (state_ && state_->receivers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      auto discarded = state_->queue.close_and_take();
    }
  }

  [[nodiscard]] Result<T> receive(std::source_location location = std::source_location::current()) const {
    std::optional<T> item;
    if (live().queue.pop(item, detail::Deadline::forever()) == detail::PopOutcome::Item) return std::move(*item);
    return fail(ChannelError::ReceiveDisconnected, location);
  }

  // No item when `timeout` passes first; a time-out of zero or less only looks.
  [[nodiscard]] Result<std::optional<T>> receive_for(
      std::chrono::nanoseconds timeout, std::source_location location = std::source_location::current()) const {
    return take(detail::Deadline::after(timeout), location);
  }

  [[nodiscard]] Result<std::optional<T>> receive_until(
      std::chrono::steady_clock::time_point deadline,
      std::source_location location = std::source_location::current()) const {
    return take(detail::Deadline::until(deadline), location);
  }

  [[nodiscard]] Result<std::optional<T>> try_receive(
      std::source_location location = std::source_location::current()) const {
    return take(detail::Deadline::never(), location);
  }

  void close() const { live().queue.close(); }

 private:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  detail::ChannelState<T>& live() const {
    assert_that(state_ != nullptr, "a moved-from channel end is not used");
    return *state_;
  }

  Result<std::optional<T>> take(const detail::Deadline& deadline, std::source_location location) const {
    std::optional<T> item;
    switch (live().queue.pop(item, deadline)) {
      case detail::PopOutcome::Item: return item;
      case detail::PopOutcome::TimedOut: return std::optional<T>();
      case detail::PopOutcome::Closed: break;
    }
    return fail(ChannelError::ReceiveDisconnected, location);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  friend struct detail::ChannelFactory;
};

namespace detail {
struct ChannelFactory {
  template <class T>
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(std::move(state))};
  }
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return detail::ChannelFactory::make<T>(detail::BlockingQueue<T>::UNBOUNDED);
}

// A capacity of 0 (a hand-over without storage) is not offered; asking for it is a fatal error.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return detail::ChannelFactory::make<T>(capacity);
}

}  // namespace npu
