#include "tensor/output_stage/rows_to_le_bytes.hpp"

#include <bit>

// The values are read as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace npu {

std::span<const std::uint8_t> rows_to_le_bytes(const OutputRows& rows) {
  const std::span<const std::int32_t> values = rows.values();
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

}  // namespace npu
