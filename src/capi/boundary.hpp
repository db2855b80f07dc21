#pragma once
// The C boundary cannot throw: a fatal error inside a C function prints its
// message to stderr and aborts the process; it is never turned into a
// result code.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "util/fatal.hpp"

namespace npu::capi {

[[noreturn]] inline void abort_with(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

template <class F>
auto at_c_boundary(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const FatalError& error) {
    abort_with(error.what());
  } catch (const std::exception& error) {
    abort_with(error.what());
  } catch (...) {
    abort_with("unknown exception at the C boundary");
  }
}

}  // namespace npu::capi
