#pragma once
// Rounding sizes up to an alignment, counting the bits needed for an index,
// and moving between byte counts (or byte addresses) and whole aligned units.
// Every layer instantiates these for its own integer and address types.

#include <bit>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/utils_error.hpp"

namespace npu {

// Contract: an alignment marker names an alignment in bytes. The system's
// markers read it from the process-wide hardware configuration on every use,
// so callers must not cache it. An alignment of 0 is a broken configuration
// and every helper below treats it as a fatal error.
template <class A>
concept AlignmentMarker = requires {
  { A::alignment() } -> std::same_as<std::uint64_t>;
};

// Contract: a unit type counts aligned units. Any integer type is one: a
// count it cannot hold (or a negative value turned back into bytes) fails.
// A class type takes part by providing
//     static std::optional<T> try_from_u64(std::uint64_t count);
//     std::uint64_t to_u64() const;
// which lets it bound its count more tightly than its storage does (the SRAM
// word index of a byte address stays below 2^30).
template <class T>
concept AlignedUnitClass = requires(std::uint64_t count, const T& units) {
  { T::try_from_u64(count) } -> std::same_as<std::optional<T>>;
  { units.to_u64() } -> std::same_as<std::uint64_t>;
};

template <class T>
concept AlignedUnit = std::integral<T> || AlignedUnitClass<T>;

// Contract: a field type of the instruction set is built from a decoded
// 32-bit word by
//     static std::expected<T, ConvertError> try_from_u32(std::uint32_t word);
template <class T>
concept FromU32Word = requires(std::uint32_t word) {
  { T::try_from_u32(word) } -> std::same_as<std::expected<T, ConvertError>>;
};

namespace detail {
// "called `Result::unwrap()` on an `Err` value: ConvertError".
[[noreturn]] void fatal_convert_error(const ConvertError& error);
}  // namespace detail

// The value rounded up to the next multiple of `alignment`. The sum is formed
// even for exact multiples, so a value within alignment - 1 of 2^64 overflows.
inline std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  assert_that(alignment != 0, "alignment != 0");
  const std::uint64_t bumped = checked_add(value, checked_sub(alignment, std::uint64_t{1}));
  return checked_mul(bumped / alignment, alignment);
}

// The number of bits needed to number x distinct values: 0 and 1 need none.
constexpr std::uint32_t ceil_log2(std::uint64_t x) {
  const auto bits = static_cast<std::uint32_t>(std::bit_width(x));
  return std::has_single_bit(x) ? bits - 1 : bits;
}

// A decoded field value as field type T. Every field type accepts every
// 32-bit word, so a refusal is a broken internal rule.
template <FromU32Word T>
T unwrap_from_u32(std::uint32_t value) {
  std::expected<T, ConvertError> converted = T::try_from_u32(value);
  if (!converted) detail::fatal_convert_error(converted.error());
  return std::move(*converted);
}

// A byte count or byte address as a count of A-aligned units: AlignmentError
// when it is not a multiple of the alignment, TryFromError when T cannot hold
// the count.
template <AlignmentMarker A, AlignedUnit T>
std::expected<T, UtilsError> to_aligned_units(std::uint64_t value) {
  const std::uint64_t alignment = A::alignment();
  if (checked_rem(value, alignment) != 0) return std::unexpected(alignment_error(alignment));
  const std::uint64_t count = value / alignment;
  std::optional<T> units;
  if constexpr (std::integral<T>) {
    units = try_convert<T>(count);
  } else {
    units = T::try_from_u64(count);
  }
  if (!units) return std::unexpected(UtilsError::try_from_error());
  return std::move(*units);
}

// The byte count of `units` A-aligned units; an overflow is a fatal error.
template <AlignmentMarker A, AlignedUnit T>
std::uint64_t from_aligned_units(const T& units) {
  std::uint64_t count;
  if constexpr (std::integral<T>) {
    if (!std::in_range<std::uint64_t>(units)) detail::fatal_convert_error(ConvertError{});
    count = static_cast<std::uint64_t>(units);
  } else {
    count = units.to_u64();
  }
  return checked_mul(count, A::alignment());
}

}  // namespace npu
