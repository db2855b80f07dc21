#pragma once
// The transpose engine: the stage before the commit sequencer that cuts one
// slice's output bytes into small row-major blocks and transposes each,
// input rows becoming output columns, through a buffer of
// sram_access_width rows of te_buffer_width bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "isa/sfr/register_map.hpp"
#include "tensor/flat_buffer.hpp"

namespace npu {

// N input blocks of fetch_in_rows rows of fetch_in_row_width bytes become N
// output blocks of fetch_out_rows rows of sram_access_width bytes: output row
// o of a block is input column o of its rows, zero-filled to the word width
// (all zeros for o at or beyond the row width). Pure; every violated rule is
// fatal before any output exists: a disabled engine ("assertion failed:
// sfr.is_enabled()"), an input that is not whole blocks, a row width that does
// not divide mac_width, more input rows than sram_access_width or more output
// rows than te_buffer_width, a row wider than the buffer.
std::vector<std::uint8_t> run_transpose_engine(const TransposeEngine& sfr, std::span<const std::uint8_t> input);
// The same into `output`, whose storage is reused.
void run_transpose_engine(const TransposeEngine& sfr, std::span<const std::uint8_t> input,
                          FlatBuffer<std::uint8_t>& output);

}  // namespace npu
