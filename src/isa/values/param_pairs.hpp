#pragma once
// Packed-pair operands: tensor-unit instructions pass two 16-bit parameters in
// one register, the first in the upper half and the second in the lower half.
// Every 32-bit word is a valid pair, so building one never fails.

#include <cstdint>
#include <utility>

#include "util/debug.hpp"

namespace npu {

// (upper 16 bits, lower 16 bits) of a register word.
constexpr std::pair<std::uint16_t, std::uint16_t> split_u16_pair(std::uint32_t word) {
  return {static_cast<std::uint16_t>(word >> 16), static_cast<std::uint16_t>(word & 0xFFFFu)};
}

namespace detail {
constexpr std::uint32_t join_u16_pair(std::uint16_t upper, std::uint16_t lower) {
  return (static_cast<std::uint32_t>(upper) << 16) | lower;
}
}  // namespace detail

// LoadSfr: where the loaded values start in the fetched stream and how many are taken.
struct DataOffsetSize {
  std::uint16_t data_offset;
  std::uint16_t data_size;

  static constexpr DataOffsetSize from_u32(std::uint32_t word) {
    auto [upper, lower] = split_u16_pair(word);
    return {upper, lower};
  }
  constexpr std::uint32_t into_raw() const { return detail::join_u16_pair(data_offset, data_size); }
  bool operator==(const DataOffsetSize&) const = default;
};

// LoadRegisterFile: the register-file bytes written and the bytes fetched for them.
struct FetchWriteSize {
  std::uint16_t rf_size;
  std::uint16_t fetch_size;

  static constexpr FetchWriteSize from_u32(std::uint32_t word) {
    auto [upper, lower] = split_u16_pair(word);
    return {upper, lower};
  }
  constexpr std::uint32_t into_raw() const { return detail::join_u16_pair(rf_size, fetch_size); }
  bool operator==(const FetchWriteSize&) const = default;
};

// LoadAccumulator: the concatenation limit and the byte size of the load.
struct DataConcatLimitSize {
  std::uint16_t concat;
  std::uint16_t size;

  static constexpr DataConcatLimitSize from_u32(std::uint32_t word) {
    auto [upper, lower] = split_u16_pair(word);
    return {upper, lower};
  }
  constexpr std::uint32_t into_raw() const { return detail::join_u16_pair(concat, size); }
  bool operator==(const DataConcatLimitSize&) const = default;
};

// LoadRegisterFile: where in the register file the data goes and where it starts in the fetched data.
struct DataRfOffset {
  std::uint16_t rf_offset;
  std::uint16_t data_offset;

  static constexpr DataRfOffset from_u32(std::uint32_t word) {
    auto [upper, lower] = split_u16_pair(word);
    return {upper, lower};
  }
  constexpr std::uint32_t into_raw() const { return detail::join_u16_pair(rf_offset, data_offset); }
  bool operator==(const DataRfOffset&) const = default;
};

// Debug forms: the type name with both halves, upper first: DataOffsetSize(16, 32).
void debug_fmt(DebugOut& out, const DataOffsetSize& value);
void debug_fmt(DebugOut& out, const FetchWriteSize& value);
void debug_fmt(DebugOut& out, const DataConcatLimitSize& value);
void debug_fmt(DebugOut& out, const DataRfOffset& value);

}  // namespace npu
