#include "device/runtime/threads.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace npu {

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, MAX_THREAD_NAME_LEN));
  // The only failure is a name that is too long, which the cut rules out.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::size_t available_cpus() {
  static const std::size_t cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::size_t{1};
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : std::size_t{1};
  }();
  return cpus;
}

// The kernel's futex works on the word itself.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

void park_while(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // An interrupted or refused wait returns early, which the contract allows.
  (void)syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
                nullptr, 0);
}

void unpark_all(std::atomic<std::uint32_t>& word) {
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void yield_core() { sched_yield(); }

std::string current_thread_name() {
  std::array<char, MAX_THREAD_NAME_LEN + 1> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) return {};
  return std::string(buffer.data());
}

}  // namespace npu
