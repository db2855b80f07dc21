#pragma once
// Writes program binaries for tests: per PE a task table, instruction records
// (encoded by the instruction encoder under the current configuration) and a
// data image, laid out with the format's section table and pad rule.
//
//     const auto entry = static_cast<std::uint32_t>(npu::task_section_bytes());
//     npu::testing::ProgramBuilder builder;
//     builder.pe(0)
//         .task(2 /* operands */, entry)
//         .fill_tasks()
//         .instructions({npu::insn::Nop{}, npu::insn::Exit{}})
//         .data({1, 2, 3});
//     std::vector<std::uint8_t> image = builder.build();
//
// The header of a section describes what was added to it, unless a test
// declares other sizes to build a defective binary. Anything the encoder
// refuses is a fatal error: the test itself is wrong.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"

namespace npu::testing {

// The record of a bare instruction (InstructionWithPayload::try_from).
InstructionWithPayload record_of(const BaseInstruction& instruction);

// The byte forms of the records, back to back.
std::vector<std::uint8_t> encode_records(std::span<const InstructionWithPayload> records);

class ProgramBuilder {
 public:
  // One section of the binary: the program of one PE.
  class Pe {
   public:
    explicit Pe(std::uint32_t pe_id) : pe_id_(pe_id) {}

    // A task with `operands` scalar operands that starts at `entry`, or at
    // the address its first operand gives.
    Pe& task(std::uint32_t operands, std::uint32_t entry, bool entry_from_operand = false);
    // Tasks without operands, starting at the first instruction, until the
    // section holds `num_tasks` task words.
    Pe& fill_tasks();
    // A task word with exactly these bits.
    Pe& task_word(std::uint32_t word);

    Pe& instructions(std::initializer_list<BaseInstruction> instructions);
    Pe& instructions(const std::vector<InstructionWithPayload>& records);
    // Bytes appended to the instruction section as they are.
    Pe& raw_instructions(std::span<const std::uint8_t> bytes);

    Pe& data(std::vector<std::uint8_t> bytes);

    // Header sizes other than those of the added content; the body still
    // holds exactly what was added.
    Pe& declare_task_bytes(std::uint32_t bytes);
    Pe& declare_instruction_bytes(std::uint32_t bytes);
    Pe& declare_data_bytes(std::uint32_t bytes);

   private:
    friend class ProgramBuilder;

    std::uint32_t pe_id_;
    std::vector<std::uint8_t> tasks_;
    std::vector<std::uint8_t> instructions_;
    std::vector<std::uint8_t> data_;
    std::optional<std::uint32_t> task_bytes_;
    std::optional<std::uint32_t> instruction_bytes_;
    std::optional<std::uint32_t> data_bytes_;
  };

  // A new section for `pe_id`, after the sections added before (a PE id may
  // appear more than once). The reference stays valid for the builder's life.
  Pe& pe(std::uint32_t pe_id);

  // The word after the section count, which readers skip.
  ProgramBuilder& reserved(std::uint32_t word);

  std::vector<std::uint8_t> build() const;

 private:
  std::deque<Pe> sections_;
  std::uint32_t reserved_ = 0;
};

}  // namespace npu::testing
