#pragma once
// Named operating-system threads, and the few scheduler services that the
// device's hand-offs between threads build on. The simulator thread and the
// PE threads ("pe-3") carry names so that a debugger, `top -H` or a crash
// report shows which part of the device a thread belongs to.
//
// Contract: Linux limits a thread name to 15 bytes; a longer name is cut to
// its first 15 bytes (names are ASCII, so no character is split). Naming
// never fails the caller. A thread that cannot be started is a fatal error
// on the starting thread. The body must not let an exception escape; the
// actor runtime's threads catch everything themselves.
//
// Contract (parking): `park_while(word, expected)` blocks the calling thread
// while `word` holds `expected`; it returns at once when it does not, and
// may return without cause, so a caller tests its condition again.
// `unpark_all(word)` wakes every thread parked on `word`. Whoever changes
// the word and then unparks must not free it in between; nothing else is
// kept beside the word.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/fatal.hpp"

namespace npu {

inline constexpr std::size_t MAX_THREAD_NAME_LEN = 15;

// The CPUs that the process may run on (its affinity when it starts to ask),
// at least 1.
std::size_t available_cpus();

void park_while(const std::atomic<std::uint32_t>& word, std::uint32_t expected);
void unpark_all(std::atomic<std::uint32_t>& word);

// Gives the calling thread's core to another runnable thread, if any.
void yield_core();

void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// Starts `body` on a new thread that names itself `name` before anything else.
template <class F>
std::thread start_thread(std::string name, F body) {
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& error) {
    fatal("cannot start thread {}: {}", name, error.what());
  }
}

}  // namespace npu
