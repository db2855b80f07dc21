/*
 * Formats one dump line and clips a write to the configured window, with half-open byte ranges
 * throughout.
 */
#include "tensor/data_memory_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "util/checked.hpp"
#include "util/debug.hpp"

namespace npu {

std::string data_memory_dump_text(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  return fmt::format("[data memory] 0x{:08X}: {}", position, debug(bytes));
}

std::optional<SliceByteRange> data_memory_dump_range(const DumpDataMemoryOption& option, std::uint64_t offset,
                                                     std::uint64_t length) {
  const std::uint64_t end = checked_add(offset, length);
  if (std::holds_alternative<Diff>(option)) return SliceByteRange{.begin = offset, .end = end};
  const DiffInRange& window = std::get<DiffInRange>(option);
  // Ranges that merely touch do not overlap: 8 bytes written at 8 cover [8, 16), so a window of
  // [0, 8) gives nothing and one of [12, 32) gives [12, 16).
  if (offset >= window.end || window.begin >= end) return std::nullopt;
  return SliceByteRange{.begin = std::max(offset, window.begin), .end = std::min(end, window.end)};
}

}  // namespace npu
