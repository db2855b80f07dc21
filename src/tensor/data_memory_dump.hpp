#pragma once
// The data-memory dumps of the trace: the text of one dump and which bytes of
// a per-slice write the log configuration asks to see.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config/log_config.hpp"

namespace npu {

// "[data memory] 0x{:08X}: [b0, b1, ...]": the position in upper-case
// hexadecimal, at least 8 digits, then the bytes in decimal.
std::string data_memory_dump_text(std::uint64_t position, std::span<const std::uint8_t> bytes);

// Bytes [begin, end) of a slice.
struct SliceByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool operator==(const SliceByteRange&) const = default;
};

// The bytes to dump of a write of `length` bytes at `offset` inside a slice:
// the whole write under Diff; under DiffInRange the part inside the
// configured range, or nothing when the write does not overlap it.
std::optional<SliceByteRange> data_memory_dump_range(const DumpDataMemoryOption& option, std::uint64_t offset,
                                                     std::uint64_t length);

}  // namespace npu
