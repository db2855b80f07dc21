#pragma once
// The fan-out of per-slice work onto the process-wide data-parallel pool.
// Every PE of every device shares the one pool; the PE thread that fans out
// takes part in its own work, so a pool bounded to one thread runs every
// slice on the calling thread, one after another.
//
// The pool's size follows the number of processors; the environment variable
// NPU_SIM_WORKER_THREADS (a positive number, read once per process) bounds it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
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

// Thrown out of per-slice work that gave up because its device is being torn
// down: nothing of the instruction it cut short matters any more.
class SliceWorkStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the device is shutting down"; }
};

// While it lives, the per-slice work this thread runs or fans out ends early
// once `stop` turns true: `for_each_slice` starts no further step, and the
// long loops of a step give up at their next look (`SliceWorkStopPoll`),
// each by throwing `SliceWorkStopped`. One instruction can loop for seconds;
// a device's tear-down should not wait for it. Nests; without one, nothing
// stops the work.
class SliceWorkStop {
 public:
  explicit SliceWorkStop(const std::atomic<bool>& stop);
  SliceWorkStop(const SliceWorkStop&) = delete;
  SliceWorkStop& operator=(const SliceWorkStop&) = delete;
  ~SliceWorkStop();

 private:
  const std::atomic<bool>* previous_;
};

// Throws SliceWorkStopped when the work on this thread has been asked to stop.
void check_slice_work_stop();

// Looks at the stop every 4096th call, so that a loop over single values
// pays one increment and a well-predicted branch per round.
class SliceWorkStopPoll {
 public:
  void operator()() {
    if ((++rounds_ & 0xFFF) == 0) [[unlikely]]
      check_slice_work_stop();
  }

 private:
  std::uint32_t rounds_ = 0;
};

// A hold on the pool's threads for as long as their work may come: a device
// keeps one from its creation until its own threads have ended.
// Contract: the pool starts its threads when work first needs them. When the
// last hold alive ends, it waits until every thread the pool started has
// ended, unless another thread that has fanned out work is still alive (its
// threads then stay); work fanned out later starts them again. A hold ends
// outside per-slice work.
class SlicePoolHold {
 public:
  SlicePoolHold();
  SlicePoolHold(const SlicePoolHold&) = delete;
  SlicePoolHold& operator=(const SlicePoolHold&) = delete;
  ~SlicePoolHold();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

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
