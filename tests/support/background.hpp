#pragma once
// Work on a thread of its own, for tests of blocking code. Waiting for it is
// bounded only to turn a hang into a failed run instead of a stalled one.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace npu::testing {

inline constexpr auto HANG_GUARD = std::chrono::seconds(10);

template <class R>
class Background {
 public:
  template <class F>
  explicit Background(F body) {
    std::packaged_task<R()> task(std::move(body));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Background() {
    if (thread_.joinable()) {
      wait_ready();
      thread_.join();
    }
  }
  bool done() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  R get() {
    wait_ready();
    thread_.join();
    return result_.get();
  }

 private:
  void wait_ready() const {
    if (result_.wait_for(HANG_GUARD) != std::future_status::ready) {
      std::fputs("background work still blocked after the hang guard: the code under test hangs\n", stderr);
      std::abort();
    }
  }
  std::thread thread_;
  std::future<R> result_;
};

// A one-way switch between threads: once opened it stays open.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

template <class F>
auto in_background(F body) {
  return Background<std::invoke_result_t<F&>>(std::move(body));
}

}  // namespace npu::testing
