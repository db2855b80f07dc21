#include "tensor/output_stage/rows_to_le_bytes.hpp"

#include <bit>
#include <cstring>

// The values are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace npu {

void rows_to_le_bytes(const OutputRows& rows, FlatBuffer<std::uint8_t>& bytes) {
  const std::span<const std::int32_t> values = rows.values();
  bytes.resize(values.size_bytes());
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), values.size_bytes());
}

}  // namespace npu
