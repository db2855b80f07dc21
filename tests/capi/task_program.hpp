#pragma once
// Short spellings of the scalar instructions for programs that tests run as
// tasks, and a one-task program binary around them.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "isa/immediates.hpp"
#include "isa/instruction.hpp"
#include "isa/program_binary.hpp"
#include "support/program_builder.hpp"

namespace npu::testing {

template <class K = RegisterValue>
RegisterIndex<K> reg(std::uint8_t number) {
  return RegisterIndex<K>::from_raw(number);
}

template <class V>
V value(std::int64_t raw) {
  if constexpr (V::ACCEPTS_ALL) {
    return V::from_raw(static_cast<typename V::Storage>(raw));
  } else {
    return *V::from_raw(static_cast<typename V::Storage>(raw));
  }
}

inline insn::MovRegister mov(std::uint8_t destination, std::int32_t immediate) {
  return insn::MovRegister{reg<std::int32_t>(destination), value<ImmediateValue20>(immediate)};
}

inline insn::RegisterOperator op(RegisterOperatorIndex func, std::uint8_t destination, std::uint8_t a, std::uint8_t b,
                                 std::uint8_t option = 0) {
  return insn::RegisterOperator{reg(destination), reg(a), reg(b), func, value<UnsignedImmediateValue3>(option)};
}

inline insn::ImmediateOperator op_imm(ImmediateOperatorIndex func, std::uint8_t destination, std::uint8_t source,
                                      std::int32_t immediate) {
  return insn::ImmediateOperator{reg(destination), reg(source), func, value<ImmediateValue11>(immediate)};
}

// Stores the 4 bytes of register `source` at SRAM byte address R[base] + offset.
inline insn::StoreRegister store_word(std::uint8_t source, std::uint8_t base, std::int32_t offset) {
  return insn::StoreRegister{reg(source), reg<std::int32_t>(base), value<UnsignedImmediateValue1>(0),
                             value<UnsignedImmediateValue2>(2), value<ImmediateValue12>(offset)};
}

// Jumps `words` instructions back or forth when `func` holds of R[a] and R[b].
inline insn::ConditionalJump jump_if(JumpConditionIndex func, std::uint8_t a, std::uint8_t b, std::int32_t words) {
  return insn::ConditionalJump{reg(a), reg(b), func, value<ImmediateValue11>(words)};
}

// PE `pe` gets task 0 with `operands` scalar operands, starting at the first
// instruction; the other tasks have none.
inline std::vector<std::uint8_t> one_task_program(std::uint32_t pe, std::uint32_t operands,
                                                  std::initializer_list<BaseInstruction> instructions) {
  ProgramBuilder builder;
  builder.pe(pe)
      .task(operands, static_cast<std::uint32_t>(task_section_bytes()))
      .fill_tasks()
      .instructions(instructions);
  return builder.build();
}

}  // namespace npu::testing
