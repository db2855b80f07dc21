#pragma once
// DRAM addresses and sizes. DRAM is accessed in granules of `size_dram_bulk`
// bytes, so every address and size that reaches it is a multiple of that
// granule; the check reads the configuration at each conversion. A register
// holds a 32-bit half of an address, so instructions name two registers, the
// low and the high half.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/utils_error.hpp"

namespace npu {

// The low 32 bits of a DRAM address as a register holds them.
class DramAddressLow {
 public:
  static constexpr DramAddressLow from_raw(std::uint32_t raw) { return DramAddressLow(raw); }
  constexpr std::uint32_t into_raw() const { return raw_; }
  auto operator<=>(const DramAddressLow&) const = default;

 private:
  explicit constexpr DramAddressLow(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_;
};

// The high 32 bits of a DRAM address as a register holds them.
class DramAddressHigh {
 public:
  static constexpr DramAddressHigh from_raw(std::uint32_t raw) { return DramAddressHigh(raw); }
  constexpr std::uint32_t into_raw() const { return raw_; }
  auto operator<=>(const DramAddressHigh&) const = default;

 private:
  explicit constexpr DramAddressHigh(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_;
};

// A DRAM byte address, a multiple of `size_dram_bulk`.
class DramAddress {
 public:
  // AlignmentError holding `size_dram_bulk` when the address is not a multiple of it.
  static std::expected<DramAddress, UtilsError> try_from(std::uint64_t address);
  static std::expected<DramAddress, UtilsError> from_raw(std::uint64_t raw) { return try_from(raw); }
  // high × 2^32 + low, under the same rule.
  static std::expected<DramAddress, UtilsError> from_parts(DramAddressLow low, DramAddressHigh high);

  constexpr std::uint64_t into_raw() const { return raw_; }
  // A Report carrying TryFromIntError above 0xFFFFFFFF.
  Result<std::uint32_t> to_u32() const;
  auto operator<=>(const DramAddress&) const = default;

 private:
  explicit constexpr DramAddress(std::uint64_t raw) : raw_(raw) {}
  std::uint64_t raw_;
};

// A DRAM byte count, a multiple of `size_dram_bulk` (0 included).
class DramSize {
 public:
  // AlignmentError holding `size_dram_bulk` when the size is not a multiple of it.
  static std::expected<DramSize, UtilsError> try_from(std::uint32_t size);
  static std::expected<DramSize, UtilsError> try_from(std::uint64_t size);
  static std::expected<DramSize, UtilsError> from_raw(std::uint64_t raw) { return try_from(raw); }

  constexpr std::uint64_t into_raw() const { return raw_; }
  auto operator<=>(const DramSize&) const = default;

 private:
  explicit constexpr DramSize(std::uint64_t raw) : raw_(raw) {}
  std::uint64_t raw_;
};

// The 32-bit size field of a commit record: TryFromError above 0xFFFFFFFF.
std::expected<std::uint32_t, UtilsError> checked_u32_from_u64(std::uint64_t value);

// The alignment of DRAM regions a task moves as a whole: `size_dram_bulk` × `num_slices`.
std::uint64_t dram_bulk_span();
// The alignment to which profile-queue rings are rounded up.
std::uint64_t io_alignment();

// Display: the decimal value. Debug: the type name with the raw value, e.g. DramAddress(4096).
void display_fmt(std::string& out, const DramAddress& value);
void display_fmt(std::string& out, const DramSize& value);
void debug_fmt(DebugOut& out, const DramAddressLow& value);
void debug_fmt(DebugOut& out, const DramAddressHigh& value);
void debug_fmt(DebugOut& out, const DramAddress& value);
void debug_fmt(DebugOut& out, const DramSize& value);

}  // namespace npu
