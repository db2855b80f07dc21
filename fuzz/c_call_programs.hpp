#pragma once
// The programs that the C-call fuzz target loads: a few task shapes whose
// registers come from the operands the script sends, so that random host
// calls drive commits, commit bursts, DRAM round trips, fills and profile
// records. Every one of them ends after a bounded number of steps, whatever
// its operands: a blocking host call (an SRAM read behind a task) may wait
// for a task, never for ever. The shapes name registers as the default
// configuration's 32 registers allow (with 64, some would not encode).

#include <cstdint>
#include <vector>

#include "fuzz_input.hpp"

namespace npu::fuzz {

// The number of task shapes.
inline constexpr std::uint8_t CALL_PROGRAM_SHAPES = 6;

// A program binary with one section per PE that `pe_mask` names (bit k for
// PE k, of the first 8; an id beyond the configuration's PEs is refused by
// the load). Each section runs the shape `shape` (modulo the count) for all
// its tasks, whose operand counts and shape parameters come from `input`.
std::vector<std::uint8_t> call_program(std::uint8_t pe_mask, std::uint8_t shape, FuzzInput& input);

}  // namespace npu::fuzz
