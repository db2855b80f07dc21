#pragma once
// Short spellings of the scalar instructions for programs that tests and
// benchmarks run as tasks, code laid out word by word, tensor DMA
// descriptors, and a one-task program binary around them.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/values/immediates.hpp"
#include "support/program_builder.hpp"
#include "util/fatal.hpp"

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

// The instructions of a PE's tasks, each one word long, from the first byte
// after the task words on; `pc()` is where the next one goes.
class Code {
 public:
  // Sets a register to any 32-bit word, one half at a time.
  Code& set(std::uint8_t number, std::uint32_t word) {
    add(insn::MovRegisterL{reg<std::int32_t>(number), value<ImmediateValue20>(word & 0xFFFF)});
    return add(insn::MovRegisterH{reg<std::int32_t>(number), value<ImmediateValue20>(word >> 16)});
  }
  Code& add(const BaseInstruction& instruction) {
    records_.push_back(record_of(instruction));
    return *this;
  }
  std::uint32_t pc() const { return origin() + 4 * static_cast<std::uint32_t>(records_.size()); }
  static std::uint32_t origin() { return static_cast<std::uint32_t>(task_section_bytes()); }
  const std::vector<InstructionWithPayload>& records() const { return records_; }

 private:
  std::vector<InstructionWithPayload> records_;
};

// Writes every non-zero word of `map` into every slice's SFR image through
// register `scratch`.
inline Code& set_sfrs(Code& code, const RegisterMap& map, std::uint8_t scratch = 30) {
  const auto bytes = map.bytes();
  for (std::uint16_t word = 0; word < RegisterMap::WORDS; ++word) {
    std::uint32_t image = 0;
    for (int k = 3; k >= 0; --k) image = (image << 8) | bytes[4 * word + k];
    if (image == 0) continue;
    code.set(scratch, image).add(insn::SetSfrFromRegister{reg<std::uint32_t>(scratch), *SfrIndex::try_from(word)});
  }
  return code;
}

// A tensor DMA descriptor of one dimension per side, MAC rows on the SRAM
// side and `dram_stride` apart on the DRAM side.
inline TensorDMARegisterMap dma_descriptor(std::uint32_t networks, std::uint32_t sram_step, std::uint32_t dram_step,
                                           std::uint16_t sram_limit, std::uint16_t dram_limit,
                                           std::int32_t dram_stride) {
  TensorDMARegisterMap map{};
  map.enabled_data_memory_network = networks;
  map.sram_address_offset_per_data_memory_network = sram_step;
  map.dram_address_offset_per_data_memory_network = dram_step;
  map.sram_limits = {sram_limit, 1, 1, 1, 1, 1, 1, 1};
  map.sram_strides = {static_cast<std::int32_t>(global_config().mac_width), 0, 0, 0, 0, 0, 0, 0};
  map.dram_limits = {dram_limit, 1, 1, 1, 1, 1, 1, 1};
  map.dram_strides = {dram_stride, 0, 0, 0, 0, 0, 0, 0};
  return map;
}

// A program keeps a descriptor as the image of a debug record, whose bytes
// a program load keeps as they are (unlike stray words, which it decodes as
// instructions and encodes again): the descriptor starts one word after the
// record.
inline std::vector<std::uint8_t> descriptor_record(const TensorDMARegisterMap& map) {
  std::vector<std::uint8_t> bytes;
  if (!encode_instruction_word(insn::DebugTensorDMARegisterMap{}, bytes)) fatal("a debug record always encodes");
  const auto* image = reinterpret_cast<const std::uint8_t*>(&map);
  bytes.insert(bytes.end(), image, image + sizeof(map));
  return bytes;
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
