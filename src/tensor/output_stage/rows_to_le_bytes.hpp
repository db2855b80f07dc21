#pragma once
// The output stage's form of rows when the vector engine does not run: every
// value as its 4 little-endian bytes, rows in order.

#include <cstdint>

#include "tensor/flat_buffer.hpp"
#include "tensor/output_stage/output_rows.hpp"

namespace npu {

void rows_to_le_bytes(const OutputRows& rows, FlatBuffer<std::uint8_t>& bytes);

}  // namespace npu
