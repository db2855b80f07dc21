#include "tensor/slice_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/once.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* WORKER_THREADS_VARIABLE = "NPU_SIM_WORKER_THREADS";

// The stop flag of the work this thread runs, if any: set by a SliceWorkStop
// on the thread that fans out, and for the length of each step on whichever
// thread runs it.
thread_local const std::atomic<bool>* t_stop = nullptr;

// The stop flag of `run_slices`'s caller, carried into each step.
class StepStop {
 public:
  explicit StepStop(const std::atomic<bool>* stop) : previous_(t_stop) { t_stop = stop; }
  StepStop(const StepStop&) = delete;
  StepStop& operator=(const StepStop&) = delete;
  ~StepStop() { t_stop = previous_; }

 private:
  const std::atomic<bool>* previous_;
};

// oneTBB copies the loop body into every task it splits off, runs each copy
// on whichever thread takes the task and recycles the task's memory for
// later tasks, all inside its own library, where the thread sanitizer sees no
// synchronisation. Under the sanitizer the body states these hand-overs
// itself: the end of an object at an address happens before a new one is
// made there, making a copy happens before any use of it, and every call
// happens before the loop returns.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handed_over(const void* address) { __tsan_release(const_cast<void*>(address)); }
void taken_over(const void* address) { __tsan_acquire(const_cast<void*>(address)); }
#else
void handed_over(const void*) {}
void taken_over(const void*) {}
#endif

// Runs the slices of its range; `done` is the token of the loop's end.
template <class RunOne>
class SliceRangeBody {
 public:
  SliceRangeBody(const RunOne& run_one, const char& done) {
    taken_over(this);
    run_one_ = &run_one;
    done_ = &done;
    handed_over(this);
  }
  SliceRangeBody(const SliceRangeBody& other) {
    taken_over(&other);
    taken_over(this);
    run_one_ = other.run_one_;
    done_ = other.done_;
    handed_over(this);
  }
  SliceRangeBody& operator=(const SliceRangeBody&) = delete;
  ~SliceRangeBody() { handed_over(this); }

  void operator()(const tbb::blocked_range<std::size_t>& range) const {
    taken_over(this);
    for (std::size_t slice = range.begin(); slice != range.end(); ++slice) (*run_one_)(slice);
    handed_over(done_);
  }

 private:
  // Set in the constructors' bodies only, after the hand-over they take.
  const RunOne* run_one_;
  const char* done_;
};

// The slices of one fan-out dealt out in blocks of consecutive slices, one
// block per thread that may take part. A thread runs what is left of its own
// block first, then helps with the others, a slice at a time: slices differ
// widely in work (a transpose topology leaves some without a stream), so
// single slices balance best. A thread's block follows from its slot in the
// pool, which it keeps from one fan-out to the next, so a slice's memory
// (its SRAM, its operand, its engine state) mostly stays in the cache of the
// thread that used it last; a thread that comes late finds its block taken
// by the others.
class SliceClaims {
 public:
  SliceClaims(std::size_t count, std::size_t blocks)
      : count_(count), blocks_(blocks), claimed_(std::make_unique<Claimed[]>(blocks)) {}

  template <class RunOne>
  void run(const RunOne& run_one) {
    const int slot = tbb::this_task_arena::current_thread_index();
    const std::size_t home = slot < 0 ? 0 : static_cast<std::size_t>(slot) % blocks_;
    for (std::size_t k = 0; k < blocks_; ++k) {
      const std::size_t block = home + k < blocks_ ? home + k : home + k - blocks_;
      const std::size_t begin = block * count_ / blocks_;
      const std::size_t size = (block + 1) * count_ / blocks_ - begin;
      std::atomic<std::size_t>& claimed = claimed_[block].slices;
      // A look costs less than a claim of a line that other threads write.
      if (k != 0 && claimed.load(std::memory_order_relaxed) >= size) continue;
      for (std::size_t taken = 0; (taken = claimed.fetch_add(1, std::memory_order_relaxed)) < size;) {
        run_one(begin + taken);
      }
    }
  }

 private:
  // A block's count of slices handed out, on a cache line of its own.
  struct alignas(64) Claimed {
    std::atomic<std::size_t> slices{0};
  };
  std::size_t count_;
  std::size_t blocks_;
  std::unique_ptr<Claimed[]> claimed_;
};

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

struct SlicePoolHold::Handle {
  tbb::task_scheduler_handle scheduler{tbb::attach{}};
};

SlicePoolHold::SlicePoolHold() : handle_(std::make_unique<Handle>()) {}

SlicePoolHold::~SlicePoolHold() {
  // Fails, waiting for nothing, where waiting is unsafe or other holds live:
  // then the threads stay for them.
  (void)tbb::finalize(handle_->scheduler, std::nothrow);
}

SliceWorkStop::SliceWorkStop(const std::atomic<bool>& stop) : previous_(t_stop) { t_stop = &stop; }

SliceWorkStop::~SliceWorkStop() { t_stop = previous_; }

void check_slice_work_stop() {
  if (t_stop != nullptr && t_stop->load(std::memory_order_relaxed)) throw SliceWorkStopped();
}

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
  const std::atomic<bool>* const stop = t_stop;
  const auto run_one = [&](std::size_t slice) noexcept {
    try {
      trace::IsolatedSpanStack isolated;
      const StepStop carried(stop);
      check_slice_work_stop();
      step(slice);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (slice < failed_slice) {
        failed_slice = slice;
        failure = std::current_exception();
      }
    }
  };
  const std::size_t threads = count == 1 ? 1 : std::min(count, slice_pool_threads());
  if (threads == 1) {
    for (std::size_t slice = 0; slice < count; ++slice) run_one(slice);
  } else {
    // One task per thread that may take part; each claims its slices.
    SliceClaims claims(count, threads);
    const auto run_claimed = [&](std::size_t) { claims.run(run_one); };
    const char done = 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, threads, 1), SliceRangeBody(run_claimed, done),
                      tbb::simple_partitioner());
    taken_over(&done);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace npu
