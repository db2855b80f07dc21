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
//
// Contract: `SpinGauge::spin` returns whether `ready` held before the budget
// was spent; it never blocks, and a waiter for which it returns false blocks
// on its own primitive and then tells the gauge with `learn` how long the
// whole wait took. A gauge may be shared by threads that wait at one place.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "device/runtime/threads.hpp"

namespace npu::detail {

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

}  // namespace npu::detail
