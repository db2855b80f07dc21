#pragma once
// The C boundary cannot throw: a fatal error inside a C function prints its
// message to stderr and aborts the process; it is never turned into a
// result code. Running out of memory is no broken rule: a function with a
// failure code logs why (at error level, target "npu_sim::capi") and
// returns that code, and one without a result logs and returns.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <type_traits>

#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu::capi {

inline constexpr const char* TARGET = "npu_sim::capi";

[[noreturn]] inline void abort_with(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

namespace detail {

inline void log_out_of_memory(const std::bad_alloc& error) noexcept {
  // Best effort: the log itself may find no memory.
  try {
    NPU_ERROR(TARGET, "out of memory: {}", error.what());
  } catch (...) {
  }
}

}  // namespace detail

// The body of a function that returns a result code; `failure` is the code
// it returns when it runs out of memory.
template <class F>
std::int32_t at_c_boundary(std::int32_t failure, F&& body) noexcept {
  static_assert(std::is_same_v<decltype(body()), std::int32_t>, "the body returns the result code");
  try {
    return body();
  } catch (const FatalError& error) {
    abort_with(error.what());
  } catch (const std::bad_alloc& error) {
    detail::log_out_of_memory(error);
    return failure;
  } catch (const std::exception& error) {
    abort_with(error.what());
  } catch (...) {
    abort_with("unknown exception at the C boundary");
  }
}

// The body of a function without a failure code: one that returns nothing,
// or one whose value takes no memory to make (the information strings), for
// which running out of memory would be a broken rule.
template <class F>
auto at_c_boundary(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const FatalError& error) {
    abort_with(error.what());
  } catch (const std::bad_alloc& error) {
    if constexpr (!std::is_void_v<decltype(body())>) abort_with(error.what());
    detail::log_out_of_memory(error);
  } catch (const std::exception& error) {
    abort_with(error.what());
  } catch (...) {
    abort_with("unknown exception at the C boundary");
  }
}

}  // namespace npu::capi
