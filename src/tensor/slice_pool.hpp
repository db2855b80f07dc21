#pragma once
// The fan-out of per-slice work onto the process-wide data-parallel pool.
// Every PE of every device shares the one pool; the PE thread that fans out
// takes part in its own work, so a pool bounded to one thread runs every
// slice on the calling thread, one after another.
//
// The pool's size follows the number of processors; the environment variable
// NPU_SIM_WORKER_THREADS (a positive number, read once per process) bounds it.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace npu {

namespace detail {

// A borrowed callable `void(std::size_t)`, the step of one slice.
class SliceStep {
 public:
  template <class F>
  explicit SliceStep(F& step)
      : object_(static_cast<void*>(&step)),
        call_([](void* object, std::size_t slice) { (*static_cast<F*>(object))(slice); }) {}
  void operator()(std::size_t slice) const { call_(object_, slice); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t);
};

void run_slices(std::size_t count, SliceStep step);

}  // namespace detail

// Contract: runs step(s) once for every slice s in [0, count), in no defined
// order and possibly at the same time on several threads, and returns only
// when every started step has returned. Each step must touch only its own
// slice's state. Each step runs with an empty trace-span stack of its own,
// whichever thread runs it. A step that throws ends only itself: the other
// steps still run, and once all are done the exception of the lowest failing
// slice is rethrown on the calling thread, whatever the schedule was. No
// exception ever leaves a pool thread.
template <class Step>
void for_each_slice(std::size_t count, Step&& step) {
  detail::run_slices(count, detail::SliceStep(step));
}

// The number of threads, the caller included, that per-slice work may use now.
std::size_t slice_pool_threads();

// Bounds the pool to `threads` (at least 1) while it lives, for tests and
// benchmarks that compare schedules. The tightest bound alive holds.
class SlicePoolLimit {
 public:
  explicit SlicePoolLimit(std::size_t threads);
  SlicePoolLimit(const SlicePoolLimit&) = delete;
  SlicePoolLimit& operator=(const SlicePoolLimit&) = delete;
  ~SlicePoolLimit();

 private:
  struct Control;
  std::unique_ptr<Control> control_;
};

}  // namespace npu
