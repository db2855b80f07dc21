#include "tensor/slice_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/once.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* WORKER_THREADS_VARIABLE = "NPU_SIM_WORKER_THREADS";

// The bound the environment sets for the whole process, if any. A value that
// is not a positive number is a broken setting, not a request for the default.
std::optional<std::size_t> bound_from_environment() {
  const std::optional<std::string> text = env_var(WORKER_THREADS_VARIABLE);
  if (!text) return std::nullopt;
  std::size_t threads = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, threads);
  if (error != std::errc{} || stop != end || threads == 0) {
    fatal("{} should be a positive number of threads, but it is {:?}", WORKER_THREADS_VARIABLE, *text);
  }
  return threads;
}

struct ProcessBound {
  std::unique_ptr<tbb::global_control> control;
};

void apply_process_bound() {
  static OnceCell<ProcessBound> bound;
  bound.get_or_init([] {
    ProcessBound result;
    if (const std::optional<std::size_t> threads = bound_from_environment()) {
      result.control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *threads);
    }
    return result;
  });
}

}  // namespace

// Made in place: a bound ends when its control object is destroyed, so it
// must never be a temporary that is moved from.
struct SlicePoolLimit::Control {
  explicit Control(std::size_t threads) : control(tbb::global_control::max_allowed_parallelism, threads) {}
  tbb::global_control control;
};

SlicePoolLimit::SlicePoolLimit(std::size_t threads) : control_(std::make_unique<Control>(threads == 0 ? 1 : threads)) {}

SlicePoolLimit::~SlicePoolLimit() = default;

std::size_t slice_pool_threads() {
  apply_process_bound();
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

namespace detail {

void run_slices(std::size_t count, SliceStep step) {
  if (count == 0) return;
  std::mutex failure_mutex;
  std::size_t failed_slice = count;
  std::exception_ptr failure;
  const auto run_one = [&](std::size_t slice) noexcept {
    try {
      trace::IsolatedSpanStack isolated;
      step(slice);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (slice < failed_slice) {
        failed_slice = slice;
        failure = std::current_exception();
      }
    }
  };
  if (count == 1 || slice_pool_threads() == 1) {
    for (std::size_t slice = 0; slice < count; ++slice) run_one(slice);
  } else {
    // One slice per task: slices differ widely in work (a transpose topology
    // leaves some without a stream), so finer pieces balance best.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t slice = range.begin(); slice != range.end(); ++slice) run_one(slice);
        },
        tbb::simple_partitioner());
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace npu
