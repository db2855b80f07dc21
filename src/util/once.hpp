#pragma once
// Once-only initialisation of process-wide values. The first caller runs the
// initialiser while later callers wait; afterwards a read costs one atomic
// load. An initialiser that fails with a FatalError leaves the cell failed for
// the life of the process: every later call fails with the same message and
// nothing is retried.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/fatal.hpp"

namespace npu {

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  template <class Init>
  const T& get_or_init(Init&& init) {
    if (state_.load(std::memory_order_acquire) == kReady) return *value_;
    return slow_path(std::forward<Init>(init));
  }

  // The value when it is ready, else nothing; never initialises.
  const T* get() const { return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr; }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kReady = 1;
  static constexpr std::uint8_t kFailed = 2;

  template <class Init>
  const T& slow_path(Init&& init) {
    std::lock_guard lock(mutex_);
    switch (state_.load(std::memory_order_relaxed)) {
      case kReady: return *value_;
      case kFailed: fatal(*failure_);
      default: break;
    }
    try {
      value_.emplace(std::forward<Init>(init)());
    } catch (const FatalError& error) {
      failure_.emplace(error.message());
      state_.store(kFailed, std::memory_order_release);
      throw;
    }
    state_.store(kReady, std::memory_order_release);
    return *value_;
  }

  std::atomic<std::uint8_t> state_{kEmpty};
  std::mutex mutex_;
  std::optional<T> value_;
  // Empty until a failure, so that a cell can be constinit with every compiler.
  std::optional<std::string> failure_;
};

}  // namespace npu
