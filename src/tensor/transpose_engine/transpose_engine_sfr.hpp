#pragma once
// The views through which the transpose engine reads its TransposeEngine SFR
// block. Fields not listed here are read as stored.

#include <cstdint>

#include "isa/sfr/register_map.hpp"

namespace npu {

// The engine runs only when it produces output rows.
inline bool is_enabled(const TransposeEngine& block) { return block.fetch_out_rows != 0; }
// fetch_in_row_width × fetch_in_rows (at most 65025).
inline std::uint32_t input_size(const TransposeEngine& block) {
  return std::uint32_t{block.fetch_in_row_width} * std::uint32_t{block.fetch_in_rows};
}

}  // namespace npu
