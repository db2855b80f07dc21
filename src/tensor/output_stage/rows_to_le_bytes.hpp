#pragma once
// The output stage's form of rows when the vector engine does not run: every
// value as its 4 little-endian bytes, rows in order.

#include <cstdint>
#include <span>

#include "tensor/output_stage/output_rows.hpp"

namespace npu {

// The bytes where the rows' values lie, read in place: they are valid while
// the rows are neither changed nor appended to.
std::span<const std::uint8_t> rows_to_le_bytes(const OutputRows& rows);

}  // namespace npu
