#pragma once
// Checked integer arithmetic, conversions and indexing. All arithmetic on
// values from outside goes through these: an overflow, a zero divisor or an
// index out of range is a fatal error, never undefined behaviour or a signal.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "util/fatal.hpp"

namespace npu {

template <std::integral T>
constexpr std::optional<T> try_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> try_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> try_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr T checked_add(T a, T b) {
  auto r = try_add(a, b);
  if (!r) fatal("attempt to add with overflow");
  return *r;
}

template <std::integral T>
constexpr T checked_sub(T a, T b) {
  auto r = try_sub(a, b);
  if (!r) fatal("attempt to subtract with overflow");
  return *r;
}

template <std::integral T>
constexpr T checked_mul(T a, T b) {
  auto r = try_mul(a, b);
  if (!r) fatal("attempt to multiply with overflow");
  return *r;
}

template <std::integral T>
constexpr T checked_div(T a, T b) {
  if (b == 0) fatal("attempt to divide by zero");
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) fatal("attempt to divide with overflow");
  }
  return static_cast<T>(a / b);
}

template <std::integral T>
constexpr T checked_rem(T a, T b) {
  if (b == 0) fatal("attempt to calculate the remainder with a divisor of zero");
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) fatal("attempt to calculate the remainder with overflow");
  }
  return static_cast<T>(a % b);
}

template <std::integral T>
constexpr T checked_neg(T a) {
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min()) fatal("attempt to negate with overflow");
    return static_cast<T>(-a);
  } else {
    if (a != 0) fatal("attempt to negate with overflow");
    return a;
  }
}

template <std::integral T>
constexpr T checked_shl(T a, std::uint32_t shift) {
  if (shift >= std::numeric_limits<std::make_unsigned_t<T>>::digits) fatal("attempt to shift left with overflow");
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) << shift);
}

template <std::integral T>
constexpr T checked_shr(T a, std::uint32_t shift) {
  if (shift >= std::numeric_limits<std::make_unsigned_t<T>>::digits) fatal("attempt to shift right with overflow");
  return static_cast<T>(a >> shift);
}

// The value as To, or nothing when To cannot hold it.
template <std::integral To, std::integral From>
constexpr std::optional<To> try_convert(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// The value as To; a value that To cannot hold is a fatal error.
template <std::integral To, std::integral From>
constexpr To convert(From value) {
  if (!std::in_range<To>(value)) fatal("called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  return static_cast<To>(value);
}

[[noreturn]] void fatal_index_out_of_bounds(std::size_t len, std::size_t index);

// Element `index` of a contiguous container; out of range is a fatal error.
template <class Container>
constexpr decltype(auto) at(Container&& container, std::size_t index) {
  if (index >= std::size(container)) fatal_index_out_of_bounds(std::size(container), index);
  return std::forward<Container>(container)[index];
}

}  // namespace npu
