#pragma once
// Immediate operands of N bits. A signed immediate holds
// -2^(N-1)..2^(N-1)-1 and an unsigned one 0..2^N-1, each in the smallest of
// the 8-, 16- and 32-bit integers that fits N. The instruction decoder
// sign-extends (or zero-extends) the N field bits to that storage integer
// before converting; an immediate as wide as its storage accepts every value.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <type_traits>

#include "util/debug.hpp"
#include "util/utils_error.hpp"

namespace npu {

namespace detail {
template <std::uint32_t N>
using SignedImmediateStorage =
    std::conditional_t<(N <= 8), std::int8_t, std::conditional_t<(N <= 16), std::int16_t, std::int32_t>>;
template <std::uint32_t N>
using UnsignedImmediateStorage =
    std::conditional_t<(N <= 8), std::uint8_t, std::conditional_t<(N <= 16), std::uint16_t, std::uint32_t>>;
}  // namespace detail

template <std::uint32_t N>
requires(N >= 1 && N <= 32) class ImmediateValue {
 public:
  using Storage = detail::SignedImmediateStorage<N>;
  static constexpr std::uint32_t BITS = N;
  static constexpr Storage MIN = static_cast<Storage>(-(std::int64_t{1} << (N - 1)));
  static constexpr Storage MAX = static_cast<Storage>((std::int64_t{1} << (N - 1)) - 1);
  static constexpr bool ACCEPTS_ALL = N == std::numeric_limits<Storage>::digits + 1;

  // Infallible when the immediate is as wide as its storage, else checked.
  static constexpr auto from_raw(Storage value) {
    if constexpr (ACCEPTS_ALL) {
      return ImmediateValue(value);
    } else {
      using Checked = std::expected<ImmediateValue, ConvertError>;
      if (value < MIN || value > MAX) return Checked(std::unexpected(ConvertError{}));
      return Checked(ImmediateValue(value));
    }
  }

  constexpr Storage into_raw() const { return raw_; }
  auto operator<=>(const ImmediateValue&) const = default;

 private:
  explicit constexpr ImmediateValue(Storage raw) : raw_(raw) {}
  Storage raw_;
};

template <std::uint32_t N>
requires(N >= 1 && N <= 32) class UnsignedImmediateValue {
 public:
  using Storage = detail::UnsignedImmediateStorage<N>;
  static constexpr std::uint32_t BITS = N;
  static constexpr Storage MAX = static_cast<Storage>((std::uint64_t{1} << N) - 1);
  static constexpr bool ACCEPTS_ALL = N == std::numeric_limits<Storage>::digits;

  // Infallible when the immediate is as wide as its storage, else checked.
  static constexpr auto from_raw(Storage value) {
    if constexpr (ACCEPTS_ALL) {
      return UnsignedImmediateValue(value);
    } else {
      using Checked = std::expected<UnsignedImmediateValue, ConvertError>;
      if (value > MAX) return Checked(std::unexpected(ConvertError{}));
      return Checked(UnsignedImmediateValue(value));
    }
  }

  // The low storage-width bits of a 32-bit word, checked against N: a
  // sign-extended negative length refuses because its top storage bit is set.
  static constexpr std::expected<UnsignedImmediateValue, ConvertError> try_from(std::uint32_t word) requires(
      !ACCEPTS_ALL) {
    return from_raw(static_cast<Storage>(word));
  }

  constexpr Storage into_raw() const { return raw_; }
  auto operator<=>(const UnsignedImmediateValue&) const = default;

 private:
  explicit constexpr UnsignedImmediateValue(Storage raw) : raw_(raw) {}
  Storage raw_;
};

using ImmediateValue3 = ImmediateValue<3>;
using ImmediateValue8 = ImmediateValue<8>;
using ImmediateValue11 = ImmediateValue<11>;
using ImmediateValue12 = ImmediateValue<12>;
using ImmediateValue15 = ImmediateValue<15>;
using ImmediateValue20 = ImmediateValue<20>;
using ImmediateValue25 = ImmediateValue<25>;

using UnsignedImmediateValue1 = UnsignedImmediateValue<1>;
using UnsignedImmediateValue2 = UnsignedImmediateValue<2>;
using UnsignedImmediateValue3 = UnsignedImmediateValue<3>;
using UnsignedImmediateValue8 = UnsignedImmediateValue<8>;
using UnsignedImmediateValue11 = UnsignedImmediateValue<11>;
using UnsignedImmediateValue15 = UnsignedImmediateValue<15>;
using UnsignedImmediateValue16 = UnsignedImmediateValue<16>;
using UnsignedImmediateValue20 = UnsignedImmediateValue<20>;
using UnsignedImmediateValue25 = UnsignedImmediateValue<25>;

// Display: the decimal value. Debug: ImmediateValue12(-5), UnsignedImmediateValue16(7).
template <std::uint32_t N>
void display_fmt(std::string& out, const ImmediateValue<N>& value) {
  out += fmt::format("{}", value.into_raw());
}
template <std::uint32_t N>
void display_fmt(std::string& out, const UnsignedImmediateValue<N>& value) {
  out += fmt::format("{}", value.into_raw());
}
template <std::uint32_t N>
void debug_fmt(DebugOut& out, const ImmediateValue<N>& value) {
  out.debug_tuple(fmt::format("ImmediateValue{}", N)).field(value.into_raw()).finish();
}
template <std::uint32_t N>
void debug_fmt(DebugOut& out, const UnsignedImmediateValue<N>& value) {
  out.debug_tuple(fmt::format("UnsignedImmediateValue{}", N)).field(value.into_raw()).finish();
}

// Sign extension of an immediate's storage integer to the width an
// instruction computes in: i8 and i16 to i32, i16 and i32 to i64.
template <class To, class From>
requires((std::same_as<From, std::int8_t> && std::same_as<To, std::int32_t>) ||
         (std::same_as<From, std::int16_t> && (std::same_as<To, std::int32_t> || std::same_as<To, std::int64_t>)) ||
         (std::same_as<From, std::int32_t> && std::same_as<To, std::int64_t>)) constexpr To from_signed(From value) {
  return static_cast<To>(value);
}

}  // namespace npu
