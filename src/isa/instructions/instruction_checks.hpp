#pragma once
// The checks of an instruction against the register file of the running task,
// made before the control-flow engine acts on it: the payload must fit the
// instruction, immediate shifts must lie in 0..31, and the SRAM regions that
// the copy, fill, rectify, transfer and tensor-load instructions take from
// registers must be ordered, aligned and laid over the slices as each one
// requires. A failed check fails the instruction, and with it the task.
//
// SRAM byte addresses here split into slice = address div
// `size_sram_slice_address_space` and offset = address mod the same. A region
// runs from its first word to its last word (both included) and covers the
// same offsets in every slice between theirs.
//
// Contract: the checks only read; the first failure is the result, and every
// number in a message is decimal.

#include <concepts>
#include <cstdint>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/values/register_set.hpp"
#include "util/report.hpp"

namespace npu {

// The payload check of the record, then the checks of its instruction.
Result<void> validate(const InstructionWithPayload& record, const RegisterSet& registers);

// The checks of the instruction's register operands; every instruction
// without SRAM regions or immediate shifts passes without reading a register.
// A register beyond the file is refused with a report rather than read.
Result<void> validate(const BaseInstruction& instruction, const RegisterSet& registers);

// The same checks split by what they depend on, so that a decoded program
// pays for the first kind once. `validate_static` is the payload check and
// every check that reads no register (the immediate shifts); it fails exactly
// when `validate` fails on any register file. `check_registers` is the rest,
// for the instructions that take SRAM regions or sizes from registers; the
// other records have no overload (`RegisterChecked` tells them apart).
Result<void> validate_static(const InstructionWithPayload& record);
Result<void> check_registers(const insn::ParallelMemSet& record, const RegisterSet& registers);
Result<void> check_registers(const insn::Relu& record, const RegisterSet& registers);
Result<void> check_registers(const insn::ParallelCopy& record, const RegisterSet& registers);
Result<void> check_registers(const insn::SendMemory& record, const RegisterSet& registers);
Result<void> check_registers(const insn::ParallelLoadMemory& record, const RegisterSet& registers);
Result<void> check_registers(const insn::ParallelStoreMemory& record, const RegisterSet& registers);
Result<void> check_registers(const insn::LoadAccumulator& record, const RegisterSet& registers);
Result<void> check_registers(const insn::LoadSfr& record, const RegisterSet& registers);

template <class R>
concept RegisterChecked = requires(const R& record, const RegisterSet& registers) {
  { check_registers(record, registers) } -> std::same_as<Result<void>>;
};

// The end of the region (byte address of its last word) lies at or after its
// begin in offset, then in slice:
// "end_offset({}) should be greater than or equal to begin_offset({})",
// "end_index({}) should be greater than or equal to begin_index({})".
Result<void> check_region_order(std::uint64_t begin, std::uint64_t end);

// The region is ordered and its height, the bytes it covers in each slice,
// is a multiple of a register value's 4 bytes:
// "begin_offset({}) should be <= end_offset({}).", the end_index message of
// check_region_order, "height({}) % SIZE_OF_REGISTER_VALUE.".
Result<void> check_region_height(std::uint64_t begin, std::uint64_t end);

// A load of `size` bytes spread with `partition_distance`: the size is whole
// SRAM words and the distance divides `num_slices`:
// "size({}) % sram_access_width({}) should be 0.",
// "num_slices({}) % partition_distance({}) should be 0." (a distance of 0 too).
Result<void> check_memory_region(std::uint64_t size, std::uint64_t partition_distance);

}  // namespace npu
