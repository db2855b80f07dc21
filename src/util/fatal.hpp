#pragma once
// Fatal errors: broken internal rules (failed assertions, integer overflow,
// division by zero, an index out of range, a missing value). They are thrown
// as `FatalError`; a PE turns one raised during a task into an interrupt, and
// the C boundary prints it and aborts. They are never turned into result codes.

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>

#include "util/debug.hpp"

namespace npu {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void fatal(std::string message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  fatal(fmt::format(format, std::forward<Args>(args)...));
}

// "assertion failed: TEXT", where TEXT names the broken rule as the system
// states it (for example "self.num_pe >= 1").
inline void assert_that(bool condition, std::string_view text) {
  if (!condition) fatal(fmt::format("assertion failed: {}", text));
}

// "assertion failed: left == right (left: X, right: Y)", the computed value as
// left and the expected one as right, both in their debug forms.
template <class L, class R>
void assert_eq(const L& left, const R& right) {
  if (!(left == right)) {
    fatal(fmt::format("assertion failed: left == right (left: {}, right: {})", debug(left), debug(right)));
  }
}

// "assertion failed: MESSAGE (left: X, right: Y)".
template <class L, class R>
void assert_eq(const L& left, const R& right, std::string_view message) {
  if (!(left == right)) {
    fatal(fmt::format("assertion failed: {} (left: {}, right: {})", message, debug(left), debug(right)));
  }
}

// A value that must be present: "called `Option::unwrap()` on a `None` value".
[[noreturn]] void fatal_missing_value();

}  // namespace npu

// Asserts an internal rule; the message quotes the C++ condition.
#define NPU_ASSERT(condition) ::npu::assert_that(static_cast<bool>(condition), #condition)
