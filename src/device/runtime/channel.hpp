#pragma once
// Channels between threads of the device: the unbounded host channel that
// carries commits and interrupts to the host, and the capacity-1 channels
// through which two PEs hand over a transfer buffer. Both kinds share one
// implementation: a FIFO behind one mutex, with a bound that is either a
// number of items or none (blocking_queue.hpp).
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "device/runtime/blocking_queue.hpp"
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
