#pragma once
// The two ends of one request's answer: the reply handle that the handling
// actor answers through, and the pending reply on which the requester
// waits.
//
// Contract (Reply, PendingReply):
// - `Reply<T>::send` answers once; a second answer is a fatal error. A reply
//   destroyed unanswered fails its waiter with "request dropped without a
//   reply" (`MailboxError::NoReply`). `is_abandoned()` tells that the
//   requester no longer waits; the runtime drops a queued `Ask` whose
//   requester has gone without running its handler.
// - A reply handle is an ordinary movable value: a handler may move it into
//   a message for another actor, which then answers the original requester.
// - `PendingReply<T>::wait` blocks the calling thread (which runs no event
//   loop) until the answer or the failure arrives; it is called once. It
//   may be called on another thread than the one that made the request.
// - A request allocates nothing for its answer in steady use: the place
//   where the answer meets its waiter is reused, and an answer that comes
//   after its requester gave up reaches nobody, not a later request.

#include <atomic>
#include <cstdint>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "device/runtime/mailbox_error.hpp"
#include "device/runtime/reply_slots.hpp"
#include "device/runtime/spin_gauge.hpp"
#include "device/runtime/threads.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

namespace detail {

// Out of line on purpose: inlined into a handler, GCC 12 takes the moved
// Result's unused alternative for an uninitialised read.
template <class T, class... Args>
[[gnu::noinline]] void put_answer(std::optional<Result<T>>& value, Args&&... args) {
  value.emplace(std::forward<Args>(args)...);
}

struct ReplyFactory;

}  // namespace detail

template <class T>
class Reply {
 public:
  Reply(Reply&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  ~Reply() { abandon(); }

  void send(Result<T> result) { answer(std::move(result)); }
  void send() requires std::is_void_v<T> { answer(std::in_place); }

  // The requester no longer waits (or the reply has been sent already).
  bool is_abandoned() const {
    return slot_ == nullptr || (slot_->state.load(std::memory_order_acquire) & Slot::WAITER_DONE) != 0;
  }

 private:
  using Slot = detail::ReplySlot<T>;

  explicit Reply(Slot* slot) : slot_(slot) {}
  template <class... Args>
  void answer(Args&&... args) {
    assert_that(slot_ != nullptr, "a reply is sent at most once");
    Slot* slot = std::exchange(slot_, nullptr);
    // Nobody reads an answer for a requester that has gone.
    if ((slot->state.load(std::memory_order_acquire) & Slot::WAITER_DONE) == 0) {
      detail::put_answer(slot->value, std::forward<Args>(args)...);
    }
    settle(slot);
  }
  // Without an answer in the slot the requester learns that none will come.
  void abandon() {
    if (slot_) settle(std::exchange(slot_, nullptr));
  }
  static void settle(Slot* slot) {
    slot->settled_at = detail::SpinGauge::Clock::now();
    if ((slot->state.fetch_or(Slot::SETTLED, std::memory_order_acq_rel) & Slot::PARKED) != 0) {
      unpark_all(slot->state);
    }
    // Only now may the waiter's side hand the slot on: the wake above used it.
    if ((slot->state.fetch_or(Slot::REPLIER_DONE, std::memory_order_acq_rel) & Slot::WAITER_DONE) != 0) {
      detail::ReplySlots<T>::give_back(slot);
    }
  }

  Slot* slot_;
  friend struct detail::ReplyFactory;
};

template <class T>
class [[nodiscard]] PendingReply {
 public:
  PendingReply(PendingReply&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  PendingReply& operator=(PendingReply&& other) noexcept {
    if (this != &other) {
      give_up();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  ~PendingReply() { give_up(); }

  [[nodiscard]] Result<T> wait(std::source_location location = std::source_location::current()) {
    assert_that(slot_ != nullptr, "a pending reply is waited for once");
    Slot* slot = std::exchange(slot_, nullptr);
    await_settled(*slot);
    std::optional<Result<T>> answer = std::move(slot->value);
    finish(slot);
    if (!answer) return fail(MailboxError::NoReply, location);
    return std::move(*answer);
  }

 private:
  using Slot = detail::ReplySlot<T>;

  explicit PendingReply(Slot* slot) : slot_(slot) {}

  static void await_settled(Slot& slot) {
    const auto settled = [&] { return (slot.state.load(std::memory_order_acquire) & Slot::SETTLED) != 0; };
    if (settled()) return;
    detail::SpinGauge& gauge = detail::ReplySlots<T>::gauge();
    const detail::SpinGauge::Clock::time_point started = detail::SpinGauge::Clock::now();
    if (gauge.spin(settled, started)) return;
    std::uint32_t seen = slot.state.load(std::memory_order_acquire);
    while ((seen & Slot::SETTLED) == 0) {
      if ((seen & Slot::PARKED) == 0) {
        if (!slot.state.compare_exchange_weak(seen, seen | Slot::PARKED, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
          continue;
        }
        seen |= Slot::PARKED;
      }
      park_while(slot.state, seen);
      seen = slot.state.load(std::memory_order_acquire);
    }
    gauge.learn(slot.settled_at - started);
  }
  void give_up() {
    if (slot_) finish(std::exchange(slot_, nullptr));
  }
  static void finish(Slot* slot) {
    if ((slot->state.fetch_or(Slot::WAITER_DONE, std::memory_order_acq_rel) & Slot::REPLIER_DONE) != 0) {
      detail::ReplySlots<T>::give_back(slot);
    }
  }

  Slot* slot_;
  friend struct detail::ReplyFactory;
};

namespace detail {

struct ReplyFactory {
  template <class T>
  static std::pair<Reply<T>, PendingReply<T>> make() {
    ReplySlot<T>* slot = ReplySlots<T>::take();
    return {Reply<T>(slot), PendingReply<T>(slot)};
  }
};

}  // namespace detail

}  // namespace npu
