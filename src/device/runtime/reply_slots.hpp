#pragma once
// The places where answers of the actor runtime meet their waiters, and the
// per-thread store that reuses them, so that a request allocates nothing
// for its answer in steady use.
//
// Contract: `ReplySlots<T>::take` hands the calling thread a slot with
// state 0 and no value; `give_back` takes one that both sides of its request
// are through with, on whichever thread was through last. A thread keeps at
// most KEPT slots; slots taken or given back while the thread's own store is
// being destroyed (from other thread-local destructors) are made and freed
// one by one. `gauge()` is the spin gauge of this thread's waits for answers
// of type T.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "device/runtime/spin_gauge.hpp"
#include "util/report.hpp"

namespace npu::detail {

// Where one request's answer meets its waiter. A slot is not made per
// request: a thread keeps the slots that its finished requests leave
// (ReplySlots) and takes one of them for its next request.
//
// The state word holds SETTLED once the answer, or the news that none will
// come (no value), is in place; PARKED while the waiter sleeps on the word,
// so that the replier knows to wake it; WAITER_DONE once the waiter has
// taken the answer or given up; REPLIER_DONE once the reply handle is
// through with the slot. Whichever side is through last hands the slot back
// for reuse, on its own thread.
template <class T>
struct ReplySlot {
  static constexpr std::uint32_t SETTLED = 1;
  static constexpr std::uint32_t PARKED = 2;
  static constexpr std::uint32_t WAITER_DONE = 4;
  static constexpr std::uint32_t REPLIER_DONE = 8;

  std::atomic<std::uint32_t> state{0};
  // Written by the replier before SETTLED, read by the waiter after it.
  std::optional<Result<T>> value;
  // When the replier settled the slot: a waiter that blocked learns its
  // partner's answer time from it, not from its own wake-up.
  SpinGauge::Clock::time_point settled_at{};
  ReplySlot* next_free = nullptr;
};

// The reply slots of one thread for answers of type T, and how long that
// thread spins for them.
template <class T>
class ReplySlots {
 public:
  // A few slots stay kept for the next requests; the rest are freed.
  static constexpr std::size_t KEPT = 8;

  ReplySlots() = default;
  ReplySlots(const ReplySlots&) = delete;
  ReplySlots& operator=(const ReplySlots&) = delete;
  ~ReplySlots() {
    while (ReplySlot<T>* slot = free_) {
      free_ = slot->next_free;
      delete slot;
    }
    gone() = true;
  }

  static ReplySlot<T>* take() {
    if (gone()) return new ReplySlot<T>();
    ReplySlots& slots = mine();
    ReplySlot<T>* slot = slots.free_;
    if (slot == nullptr) return new ReplySlot<T>();
    slots.free_ = slot->next_free;
    --slots.kept_;
    slot->next_free = nullptr;
    return slot;
  }

  // Takes back a slot that both sides are through with; its answer, if any
  // is left, is released here and now.
  static void give_back(ReplySlot<T>* slot) noexcept {
    slot->value.reset();
    slot->state.store(0, std::memory_order_relaxed);
    if (gone()) {
      delete slot;
      return;
    }
    ReplySlots& slots = mine();
    if (slots.kept_ == KEPT) {
      delete slot;
      return;
    }
    slot->next_free = slots.free_;
    slots.free_ = slot;
    ++slots.kept_;
  }

  // Shared by every wait of this thread for an answer of type T. A thread
  // whose thread-local state has ended shares one with all such threads.
  static SpinGauge& gauge() {
    static SpinGauge late;
    return gone() ? late : mine().gauge_;
  }

 private:
  static ReplySlots& mine() {
    thread_local ReplySlots slots;
    return slots;
  }
  // Set when this thread's slots are destroyed: later requests of the thread
  // (from other thread-local destructors) make and free slots of their own.
  static bool& gone() {
    thread_local constinit bool flag = false;
    return flag;
  }

  ReplySlot<T>* free_ = nullptr;
  std::size_t kept_ = 0;
  SpinGauge gauge_;
};

}  // namespace npu::detail
