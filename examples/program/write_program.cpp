// Stands in for the compiler that would give a host its program binary: the
// build runs it once for each built-in configuration, with
// NPU_GLOBAL_CONFIG_PATH naming it, and the example host programs read the
// file it writes. It is the one program here that uses the simulator's
// internal headers (the configuration, the instruction set and the program
// builder of the tests); the hosts see only npu/npu.h.
//
// The task, on PEs 0 and 1 (PE 0 alone when the configuration has one), with
// operands r0 = n, r1 = x, r2 = a, r3 = b (a and b are float bit patterns):
//   r4 = 1 + 2 + ... + n              (a counted loop)
//   r5 = 9 x                          ((x << 3) + x)
//   r6 = x as a fixed-point number with 23 integer bits, as a float
//   r7 = a / b, r9 = sqrt(a)          (the device's fp32 units)
// and stores r4, r5, r6, r7, r9 at SRAM bytes 0, 4, 8, 12, 16 of slice 0.
//
// The same instructions encode under every configuration: with 64 registers
// an instruction word has room only for even values of MovRegister and for
// multiples of 4 in immediate operators and conditional jump distances, so
// the odd constants are computed from even ones and the loop is four
// instructions long.
//
// Usage: write_program OUTPUT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/values/immediates.hpp"
#include "support/program_builder.hpp"

namespace {

using npu::RegisterIndex;
using npu::RegisterValue;
using RO = npu::RegisterOperatorIndex;
using IO = npu::ImmediateOperatorIndex;

constexpr std::uint32_t MAX_PES = 2;

RegisterIndex<RegisterValue> reg(std::uint8_t number) { return RegisterIndex<RegisterValue>::from_raw(number); }

template <class V>
V imm(std::int64_t raw) {
  if constexpr (V::ACCEPTS_ALL) {
    return V::from_raw(static_cast<typename V::Storage>(raw));
  } else {
    return *V::from_raw(static_cast<typename V::Storage>(raw));
  }
}

npu::insn::RegisterOperator op(RO func, std::uint8_t d, std::uint8_t a, std::uint8_t b) {
  return {reg(d), reg(a), reg(b), func, imm<npu::UnsignedImmediateValue3>(0)};
}
npu::insn::ImmediateOperator op_imm(IO func, std::uint8_t d, std::uint8_t s, std::int32_t value) {
  return {reg(d), reg(s), func, imm<npu::ImmediateValue11>(value)};
}
npu::insn::MovRegister mov_imm(std::uint8_t d, std::int32_t value) {
  return {RegisterIndex<std::int32_t>::from_raw(d), imm<npu::ImmediateValue20>(value)};
}
npu::insn::StoreRegister store(std::uint8_t source, std::int32_t offset) {
  return {reg(source), RegisterIndex<std::int32_t>::from_raw(8), imm<npu::UnsignedImmediateValue1>(0),
          imm<npu::UnsignedImmediateValue2>(2), imm<npu::ImmediateValue12>(offset)};
}

std::vector<std::uint8_t> program() {
  npu::testing::ProgramBuilder builder;
  const std::uint32_t pes = std::min(MAX_PES, npu::global_config().num_pe);
  for (std::uint32_t pe = 0; pe < pes; ++pe) {
    builder.pe(pe)
        .task(4, static_cast<std::uint32_t>(npu::task_section_bytes()))
        .fill_tasks()
        .instructions({
            // r11 = 16 >> 4 = 1, r12 = 24 - 1 = 23, r13 = 23 - 20 = 3; r8 stays 0.
            mov_imm(11, 16),
            op_imm(IO::ShiftRightLogical, 11, 11, 4),
            mov_imm(12, 24),
            op(RO::Subtract, 12, 12, 11),
            op_imm(IO::Add, 13, 12, -20),
            // r4 = n + (n - 1) + ... + 1, counting r10 down from n to 0.
            npu::insn::Mov{RegisterIndex<std::int32_t>::from_raw(10), RegisterIndex<std::int32_t>::from_raw(0)},
            npu::insn::ConditionalJump{reg(10), reg(8), npu::JumpConditionIndex::Zero, imm<npu::ImmediateValue11>(4)},
            op(RO::Add, 4, 4, 10),
            op(RO::Subtract, 10, 10, 11),
            npu::insn::Jump{imm<npu::ImmediateValue25>(-3)},
            op(RO::ShiftLeft, 5, 1, 13),
            op(RO::Add, 5, 5, 1),
            op(RO::FixedpointToFloat, 6, 1, 12),
            op(RO::FloatDiv, 7, 2, 3),
            op(RO::FloatSqrt, 9, 2, 2),
            store(4, 0),
            store(5, 4),
            store(6, 8),
            store(7, 12),
            store(9, 16),
            npu::insn::Exit{},
        });
  }
  return builder.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> binary = program();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(binary.data(), 1, binary.size(), out) == binary.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
