#pragma once
// SRAM byte addresses checked against an alignment. SRAM is read in fetch
// words of `sram_access_width` bytes, and some transfers must also start on a
// MAC-width boundary; an alignment marker names which alignment an address
// was checked for. Whatever the marker, the address is kept as a count of
// fetch words. Both markers read their width from the configuration on every
// use, so nothing here caches a width.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/align.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/utils_error.hpp"

namespace npu {

// Alignment `sram_access_width`: the SRAM fetch word.
struct FetchWordAligned {
  static std::uint64_t alignment();
};

// Alignment `mac_width`: the start of a MAC row, a multiple of the fetch word.
struct MacAligned {
  static std::uint64_t alignment();
};

// A count of SRAM units (fetch words or MAC widths), below 2^30 as the
// address fields of the hardware allow.
class SramUnitCount {
 public:
  static constexpr std::uint64_t LIMIT = std::uint64_t{1} << 30;

  static constexpr std::optional<SramUnitCount> try_from_u64(std::uint64_t count) {
    if (count >= LIMIT) return std::nullopt;
    return SramUnitCount(static_cast<std::uint32_t>(count));
  }
  constexpr std::uint64_t to_u64() const { return count_; }
  constexpr std::uint32_t value() const { return count_; }
  auto operator<=>(const SramUnitCount&) const = default;

 private:
  explicit constexpr SramUnitCount(std::uint32_t count) : count_(count) {}
  std::uint32_t count_;
};

// The value unchanged when it is a multiple of A's alignment, else the report
// "invalid alignment({value} % {alignment} != 0)". An alignment of 0 is fatal.
template <AlignmentMarker A>
Result<std::uint32_t> check_alignment(std::uint32_t value) {
  const std::uint64_t alignment = A::alignment();
  if (checked_rem(std::uint64_t{value}, alignment) != 0) {
    return fail(fmt::format("invalid alignment({} % {} != 0)", value, alignment));
  }
  return value;
}

inline Result<std::uint32_t> check_fetch_word_alignment(std::uint32_t value) {
  return check_alignment<FetchWordAligned>(value);
}

template <AlignmentMarker A>
class ByteAddress {
 public:
  static constexpr ByteAddress from_raw(SramUnitCount words) { return ByteAddress(words); }

  // A 32-bit operand: TryFromError when it is not a multiple of A's alignment
  // (the value is not reported) or when its fetch-word count reaches 2^30.
  static std::expected<ByteAddress, UtilsError> checked_from_u32(std::uint32_t value) {
    if (!check_alignment<A>(value)) return std::unexpected(UtilsError::try_from_error());
    return in_fetch_words(value);
  }

  // A 64-bit byte address: AlignmentError holding the required alignment, or
  // TryFromError when the count of aligned units reaches 2^30.
  static std::expected<ByteAddress, UtilsError> fetch_word_aligned(
      std::uint64_t value) requires std::same_as<A, FetchWordAligned> {
    return from_u64(value);
  }
  static std::expected<ByteAddress, UtilsError> mac_aligned(std::uint64_t value) requires std::same_as<A, MacAligned> {
    return from_u64(value);
  }

  constexpr SramUnitCount into_raw() const { return words_; }
  // The SRAM word address, in fetch words.
  constexpr std::uint32_t words() const { return words_.value(); }
  // The byte address: words × `sram_access_width`.
  std::uint64_t byte_offset() const { return from_aligned_units<FetchWordAligned>(words_); }

  auto operator<=>(const ByteAddress&) const = default;

 private:
  explicit constexpr ByteAddress(SramUnitCount words) : words_(words) {}

  static std::expected<ByteAddress, UtilsError> in_fetch_words(std::uint64_t value) {
    std::expected<SramUnitCount, UtilsError> words = to_aligned_units<FetchWordAligned, SramUnitCount>(value);
    if (!words) return std::unexpected(words.error());
    return ByteAddress(*words);
  }

  static std::expected<ByteAddress, UtilsError> from_u64(std::uint64_t value) {
    std::expected<SramUnitCount, UtilsError> units = to_aligned_units<A, SramUnitCount>(value);
    if (!units) return std::unexpected(units.error());
    return in_fetch_words(value);
  }

  SramUnitCount words_;
};

// The byte offset in decimal.
void display_fmt(std::string& out, const ByteAddress<FetchWordAligned>& value);

// ByteAddress(words): the raw fetch-word count.
template <AlignmentMarker A>
void debug_fmt(DebugOut& out, const ByteAddress<A>& value) {
  out.debug_tuple("ByteAddress").field(value.words()).finish();
}

}  // namespace npu
