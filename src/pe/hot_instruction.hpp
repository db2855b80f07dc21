#pragma once
// The hot form of a decoded instruction: what the run loop needs to execute
// one of the instructions that dominate scalar code (moves, the plain ALU
// operations, jumps with a fixed target, Nop and Exit) without going through
// the instruction's record. Everything that depends only on the record and
// its address is worked out when the record is decoded: the operation with
// its ALU function or jump condition folded in, the register numbers, the
// immediate as the 32-bit word the operation uses, and the jump target.
//
// A record has a hot form only when executing the form is exactly what the
// generic step does with the record while tracing is off: its checks that
// read no register pass, every register it names lies in the register file,
// its execution cannot fail, and the program counter after it stays inside
// the instruction address space. Every other record is `Generic`, and the
// run loop hands it to the generic step.

#include <cstddef>
#include <cstdint>

#include "isa/instructions/instruction_codec.hpp"

namespace npu {

// What a hot form does: one operation per row of hot_operations.def, which
// says what each one means.
enum class HotOp : std::uint8_t {
#define NPU_HOT_OP(Name, registers) Name,
#include "pe/hot_operations.def"
};

struct HotInstruction {
  HotOp op = HotOp::Generic;
  std::uint8_t destination = 0;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  // The immediate word, or the target of a jump.
  std::uint32_t immediate = 0;

  bool operator==(const HotInstruction&) const = default;
};

// One slot per instruction word of a program: dense, so that a loop of hot
// instructions stays in a few cache lines.
static_assert(sizeof(HotInstruction) == 8);

// The hot form of `record`, decoded at byte `address`, for a register file of
// `register_count` registers; `checks_pass` tells whether the record's
// checks that read no register (`validate_static`) pass.
HotInstruction hot_form(const InstructionWithPayload& record, std::uint64_t address, bool checks_pass,
                        std::size_t register_count);

}  // namespace npu
