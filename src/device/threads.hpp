#pragma once
// Named operating-system threads. The simulator thread and the PE threads
// ("pe-3") carry names so that a debugger, `top -H` or a crash report shows
// which part of the device a thread belongs to.
//
// Contract: Linux limits a thread name to 15 bytes; a longer name is cut to
// its first 15 bytes (names are ASCII, so no character is split). Naming
// never fails the caller. A thread that cannot be started is a fatal error
// on the starting thread. The body must not let an exception escape; the
// actor runtime's threads catch everything themselves.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/fatal.hpp"

namespace npu {

inline constexpr std::size_t MAX_THREAD_NAME_LEN = 15;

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
