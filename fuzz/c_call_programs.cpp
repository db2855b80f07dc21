/*
 * Turns a few bytes of fuzz input into a loadable program binary. For each PE that the mask
 * selects, call_program takes a shape's instructions from shape_code, converts them to records and
 * gives them to the program builder together with the task entries. Both functions draw on the
 * same FuzzInput, a PE's shape parameters first and its operand counts after them, so changing the
 * order or number of reads changes what an existing input means.
 */
#include "c_call_programs.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

namespace npu::fuzz {

namespace {

// Commit bursts long enough to fill a mailbox of 1000 several times over.
constexpr std::uint16_t MAX_BURST = 4000;
constexpr std::uint8_t PROFILE_RECORDS = 8;
constexpr std::uint32_t MAX_PES = 8;

using testing::reg;
using testing::value;

insn::CommitMemory commit_operands() {
  return insn::CommitMemory{reg<DramAddressLow>(0), reg<DramAddressHigh>(1), reg<std::uint32_t>(2)};
}

// r0..r3 are the task's operands; r4 and up are the program's own.
std::vector<BaseInstruction> shape_code(std::uint8_t shape, FuzzInput& input) {
  // The modulo lets any byte name a shape: 11 gives 5, the one value that reaches the default
  // case.
  switch (shape % CALL_PROGRAM_SHAPES) {
    case 0: return {insn::Exit{}};
    case 1: return {commit_operands(), insn::Exit{}};
    case 2: {
      // r4 commits of (r0, r1, r2), counted down to zero.
      const std::uint16_t count = static_cast<std::uint16_t>(input.u16() % MAX_BURST + 1);
      // Jump distances count instructions from the jump itself, so -2 leads from index 3 back to
      // the commit at index 1. The count must start at 1 or more because the decrement comes
      // before the test.
      return {insn::MovRegister{reg<std::int32_t>(4), value<ImmediateValue20>(count)}, commit_operands(),
              insn::ImmediateOperator{reg(4), reg(4), ImmediateOperatorIndex::Add, value<ImmediateValue11>(-1)},
              insn::ConditionalJump{reg(4), reg(5), JumpConditionIndex::NotZero, value<ImmediateValue11>(-2)},
              insn::Exit{}};
    }
    case 3:
      // SRAM [r0, r1] from DRAM (r2, r3), waited for, and back again.
      return {insn::MovRegister{reg<std::int32_t>(5), value<ImmediateValue20>(input.u8() % 16)},
              insn::ParallelLoadMemory{reg<ByteAddress<MacAligned>>(0), reg<ByteAddress<FetchWordAligned>>(1),
                                       reg<DramAddressLow>(2), reg<DramAddressHigh>(3), reg<CompletionId>(5)},
              insn::WaitForCompletion{reg<CompletionId>(5)},
              insn::ParallelStoreMemory{reg<ByteAddress<MacAligned>>(0), reg<ByteAddress<FetchWordAligned>>(1),
                                        reg<DramAddressLow>(2), reg<DramAddressHigh>(3), reg<CompletionId>(5)},
              insn::WaitForCompletion{reg<CompletionId>(5)},
              insn::Exit{}};
    case 4:
      return {insn::ParallelMemSet{reg<ByteAddress<FetchWordAligned>>(0), reg<ByteAddress<FetchWordAligned>>(1),
                                   reg<RegisterValue>(2)},
              insn::Exit{}};
    default: {
      std::vector<BaseInstruction> code;
      for (std::uint8_t k = 0; k < PROFILE_RECORDS; ++k) {
        const std::uint8_t type = input.u8();
        // A number that names no profile type becomes CycleCount, so each pass still yields a
        // record.
        const auto typ = enum_from_bits<ProfileTypeIndex>(type % 31).value_or(ProfileTypeIndex::CycleCount);
        code.push_back(insn::Profile{typ, value<UnsignedImmediateValue20>(input.u16())});
      }
      code.push_back(insn::ProfileFlush{});
      code.push_back(insn::Exit{});
      return code;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> call_program(std::uint8_t pe_mask, std::uint8_t shape, FuzzInput& input) {
  const Config& config = global_config();
  // All tasks of a section share this entry, just past the task section, where the instructions
  // begin.
  const auto entry = static_cast<std::uint32_t>(task_section_bytes());
  testing::ProgramBuilder builder;
  for (std::uint32_t pe = 0; pe < MAX_PES; ++pe) {
    if ((pe_mask >> pe & 1) == 0) continue;
    std::vector<InstructionWithPayload> records;
    for (const BaseInstruction& instruction : shape_code(shape, input))
      records.push_back(testing::record_of(instruction));
    testing::ProgramBuilder::Pe& section = builder.pe(pe);
    for (std::uint32_t task = 0; task < config.num_tasks; ++task) {
      // Between 0 and 4 operands, fewer if the configuration allows fewer, so they fill r0 to r3
      // at most and leave r4 and r5 to the shapes.
      section.task(input.u8() % (std::min<std::uint32_t>(config.num_operands, 4) + 1), entry);
    }
    section.instructions(records);
  }
  return builder.build();
}

}  // namespace npu::fuzz
