/*
 * Caps how many threads spin at once through one process-wide counter, which a SpinPlace raises
 * when constructed and lowers when destroyed.
 */
#include "device/runtime/spin_gauge.hpp"

#include <algorithm>

namespace npu::detail {

namespace {

std::atomic<std::size_t> spinning_threads{0};

std::size_t spin_places() {
  // With one CPU this is 0, so no thread gets a place; 2 CPUs give 1, 8 give 4.
  static const std::size_t places = std::min(MAX_SPINNERS, available_cpus() - 1);
  return places;
}

}  // namespace

SpinPlace::SpinPlace() {
  const std::size_t places = spin_places();
  std::size_t spinning = spinning_threads.load(std::memory_order_relaxed);
  while (spinning < places) {
    // A failed exchange reloads `spinning`, so the limit is tested again.
    if (spinning_threads.compare_exchange_weak(spinning, spinning + 1, std::memory_order_relaxed)) {
      taken_ = true;
      return;
    }
  }
}

SpinPlace::~SpinPlace() {
  // Without the test, a refused place would wrap the unsigned count below zero.
  if (taken_) spinning_threads.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace npu::detail
