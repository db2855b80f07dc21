#pragma once
// The error report: the one failure value of the system. It holds a message,
// the chain of causes added as context on the way up, and where it was made.
// Value errors (UtilsError, ConvertError, ...) travel inside it as typed
// causes and can be found again with `find<E>()`.
//
// Display form (`{}`): the top message. Full form (`npu::debug(report)`):
//     message
//
//     Caused by:
//         0: cause
//         1: root cause
//
//     Location:
//         src/file.cpp:12:5

#include <any>
#include <concepts>
#include <expected>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/debug.hpp"

namespace npu {

class Report {
 public:
  explicit Report(std::string message, std::source_location location = std::source_location::current());

  // A report whose message is the display text of a value error, which stays
  // retrievable by its type.
  template <Displayable E>
  static Report from(E error, std::source_location location = std::source_location::current()) {
    Report report(display_string(error), location);
    report.frames_.back().value = std::move(error);
    return report;
  }

  // Puts `message` on top; the former message becomes the first cause.
  Report context(std::string message) &&;
  Report context(std::string message) const&;

  const std::string& message() const { return frames_.back().text; }
  // The causes below the top message, outermost first.
  std::vector<std::string> causes() const;
  const std::source_location& location() const { return location_; }
  // Message, "Caused by:" with the numbered causes, "Location:".
  std::string full() const;

  // The first value error of type E in the chain, outermost first.
  template <class E>
  const E* find() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (const E* value = std::any_cast<E>(&it->value)) return value;
    }
    return nullptr;
  }

 private:
  struct Frame {
    std::string text;
    std::any value;
  };
  // Innermost first: frames_.back() is the top message.
  std::vector<Frame> frames_;
  std::source_location location_;
};

template <class T>
using Result = std::expected<T, Report>;

// `return npu::fail("invalid memory address: {}", ...)`-style helpers.
inline std::unexpected<Report> fail(std::string message,
                                    std::source_location location = std::source_location::current()) {
  return std::unexpected(Report(std::move(message), location));
}

template <Displayable E>
std::unexpected<Report> fail(E error, std::source_location location = std::source_location::current()) {
  return std::unexpected(Report::from(std::move(error), location));
}

// Adds context to a failed result on the way up.
template <class T>
Result<T> with_context(Result<T>&& result, std::string message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
  return std::move(result);
}

// A callable that makes a context message.
template <class F>
concept MakesMessage = std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::string>;

// As above, with the message made by `message()` only when the result has
// failed: a path that succeeds far more often than not formats nothing.
template <class T, MakesMessage F>
Result<T> with_context(Result<T>&& result, F&& message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::string(message())));
  return std::move(result);
}

// Lifts a bare value error into a report-carrying result.
template <class T, Displayable E>
Result<T> into_report(std::expected<T, E>&& value, std::source_location location = std::source_location::current()) {
  if (!value) return std::unexpected(Report::from(std::move(value.error()), location));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*value);
  }
}

void display_fmt(std::string& out, const Report& report);
void debug_fmt(DebugOut& out, const Report& report);

}  // namespace npu
