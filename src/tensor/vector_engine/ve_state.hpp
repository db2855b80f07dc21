#pragma once
// The per-slice state of the vector engine, kept from one tensor instruction
// to the next within a task run: where the reload of the functional units'
// private registers stands, and the second operands that the operand-0
// commit leaves for the binary units, each with its made-up mark.

#include <cstdint>
#include <span>

namespace npu {

// Contract: a view into the tensor unit's per-slice storage, all zero when
// the unit is made, disjoint from every other slice's state.
struct VeState {
  std::uint64_t set_index = 0;
  std::uint64_t reuse_index = 0;
  // sram_access_width registers.
  std::span<std::int32_t> operand_registers;
  // One mark per operand register, as long as operand_registers: 1 when its
  // value derives from a value the dot-product engine made up.
  std::span<std::uint8_t> operand_registers_made_up;
};

}  // namespace npu
