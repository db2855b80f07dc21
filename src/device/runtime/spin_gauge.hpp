#pragma once
// Spinning before blocking, bounded and learnt: the spin with which a taker
// from a blocking queue, and a waiter for a reply, bridge a short wait before
// they block.
//
// A hand-off between two device threads that both have a core is answered
// within microseconds, sooner than a blocked thread wakes, so a waiter looks
// for its item a little while before it blocks. Spinning pays only while
// the partner runs, and costs a core for as long as it lasts:
// - A gauge per waiting place (a queue; a thread's replies of one type)
//   keeps the spin's budget, a time. It learns from each wait how long the
//   partner took to answer: up to the moment the item was posted, which the
//   poster stamps, never up to the moment a blocked waiter woke. A wake-up
//   on a loaded machine takes tens of microseconds; counted as answer time
//   it would teach every hop of a chain that its partners are slow, and a
//   chain that once blocked would never spin again.
// - The target is twice the answer time, within LEAST_SPIN and
//   LONGEST_SPIN, or LEAST_SPIN for an answer that outlasted LONGEST_SPIN.
//   The budget rises half the way to a longer target at once and falls a
//   sixteenth of the way to a shorter one: the short exchanges right after
//   a long task (run a layer, read its result) still find a spin, while a
//   run of long waits (an idle device) wears the budget down to almost
//   nothing, so that an idle device's waits cost at most one short spin each.
// - Fewer threads of the process spin at a time than it has CPUs to run on
//   (and never more than MAX_SPINNERS), so that whoever is to answer keeps a
//   core. A waiter that finds no free place to spin yields its core a few
//   times and then blocks, and a spin that lasts beyond PAUSED_SPIN yields
//   between its looks instead of pausing: a partner waiting for this very
//   core gets it.
//
// Contract: `SpinGauge::spin` returns whether `ready` held before the budget
// was spent, and then has learnt the wait; it never blocks. A waiter for
// which it returns false blocks on its own primitive and then tells the
// gauge with `learn` how long after the wait's start its partner posted (or,
// when nothing came, how long it waited). A gauge may be shared by threads
// that wait at one place.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "device/runtime/threads.hpp"

namespace npu::detail {

inline constexpr std::chrono::nanoseconds LEAST_SPIN = std::chrono::microseconds(1);
// Long enough to bridge a partner's wake-up from a long sleep: a host thread
// that slept through a long task took 100-200 us to wake and post its next
// request on the machine this was tuned on, and the PE and the subsystem
// wait for that request.
inline constexpr std::chrono::nanoseconds LONGEST_SPIN = std::chrono::microseconds(200);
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

  // Moves the budget after a wait whose partner answered `answered` after
  // the wait began (when it posted, not when the waiter woke).
  void learn(std::chrono::nanoseconds answered) {
    const std::int64_t target = answered > LONGEST_SPIN
                                    ? LEAST_SPIN.count()
                                    : std::clamp(2 * answered.count(), LEAST_SPIN.count(), LONGEST_SPIN.count());
    const std::int64_t budget = budget_ns_.load(std::memory_order_relaxed);
    const std::int64_t step = target > budget ? RISE : FALL;
    budget_ns_.store(budget + (target - budget) / step, std::memory_order_relaxed);
  }

  std::chrono::nanoseconds budget() const {
    return std::chrono::nanoseconds(budget_ns_.load(std::memory_order_relaxed));
  }

 private:
  // The budget moves 1/RISE of the way towards a longer target and 1/FALL
  // of the way towards a shorter one.
  static constexpr std::int64_t RISE = 2;
  static constexpr std::int64_t FALL = 16;

  // Shared by the threads that wait at one place; a lost update only slows
  // the learning.
  std::atomic<std::int64_t> budget_ns_{std::chrono::nanoseconds(std::chrono::microseconds(10)).count()};
};

}  // namespace npu::detail
