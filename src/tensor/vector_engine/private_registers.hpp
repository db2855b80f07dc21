#pragma once
// The reload of the vector engine's private registers: at the start of each
// reuse cycle the units that fu_register_bitmap selects take their operands
// for the next register_reuse_count chunks from the register set set_index
// of the VectorEngineData block.

#include <cstdint>

#include "isa/sfr/register_map.hpp"
#include "tensor/vector_engine/ve_state.hpp"

namespace npu {

// When reuse_index is 0 and fu_register_bitmap is not: for each selected
// unit u in increasing order, words base_u + stride × set_index + j (j below
// register_access_width) of `data` go to private registers u × W + j, W
// being `lanes`; a width of 1 is broadcast to the unit's W lanes. The
// registers are written in place in `ve` (a width above W runs on into the
// next unit's registers, which that unit's own load overwrites), traced as
// "[fu_private_registers] [...]", and set_index advances modulo
// register_sets. Fatal: a word beyond the 128 of the block or a register
// beyond the twelve (index out of bounds), register_sets 0 (remainder by
// zero, after the loads).
void reload_private_registers(VeState& state, VectorEngine& ve, const VectorEngineData& data, std::uint64_t lanes);

}  // namespace npu
