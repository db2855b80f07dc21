#pragma once
// Checked integer narrowing as a returned value error: the standard
// integer-conversion failure that register reads and address conversions
// report when a value does not fit the target integer type.

#include <concepts>
#include <expected>
#include <string>
#include <utility>

#include "util/debug.hpp"

namespace npu {

struct TryFromIntError {
  bool operator==(const TryFromIntError&) const = default;
};

// "out of range integral type conversion attempted".
void display_fmt(std::string& out, const TryFromIntError& error);
// "TryFromIntError(())".
void debug_fmt(DebugOut& out, const TryFromIntError& error);

// The value as To when To holds it exactly.
template <std::integral To, std::integral From>
constexpr std::expected<To, TryFromIntError> try_int_from(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(TryFromIntError{});
  return static_cast<To>(value);
}

}  // namespace npu
