// Stands in for the compiler that would give a host its program binary: the
// build runs it once, under the built-in default configuration, and the
// example host programs read the file it writes. It is the one program here
// that uses the simulator's internal headers (the instruction set and the
// program builder of the tests); the hosts see only npu/npu.h.
//
// The task, on every PE, with operands r0 = n, r1 = x, r2 = a, r3 = b (a and
// b are float bit patterns):
//   r4 = 1 + 2 + ... + n              (a counted loop)
//   r5 = 9 x                          ((x << 3) + x)
//   r6 = x as a fixed-point number with 23 integer bits, as a float
//   r7 = a / b, r9 = sqrt(a)          (the device's fp32 units)
// and stores r4, r5, r6, r7, r9 at SRAM bytes 0, 4, 8, 12, 16 of slice 0.
//
// Usage: write_program OUTPUT
#include <cstdint>
#include <cstdio>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/values/immediates.hpp"
#include "support/program_builder.hpp"

namespace {

using npu::RegisterIndex;
using npu::RegisterValue;
using RO = npu::RegisterOperatorIndex;
using IO = npu::ImmediateOperatorIndex;

constexpr std::uint32_t PES = 2;
constexpr std::int32_t FIXED_INTEGER_BITS = 23;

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
npu::insn::StoreRegister store(std::uint8_t source, std::int32_t offset) {
  return {reg(source), RegisterIndex<std::int32_t>::from_raw(8), imm<npu::UnsignedImmediateValue1>(0),
          imm<npu::UnsignedImmediateValue2>(2), imm<npu::ImmediateValue12>(offset)};
}

std::vector<std::uint8_t> program() {
  npu::testing::ProgramBuilder builder;
  for (std::uint32_t pe = 0; pe < PES; ++pe) {
    builder.pe(pe)
        .task(4, static_cast<std::uint32_t>(npu::task_section_bytes()))
        .fill_tasks()
        .instructions({
            // r4 = n + (n - 1) + ... + 1, counting r10 down from n; r8 stays 0.
            npu::insn::Mov{RegisterIndex<std::int32_t>::from_raw(10), RegisterIndex<std::int32_t>::from_raw(0)},
            op(RO::Add, 4, 4, 10),
            op_imm(IO::Add, 10, 10, -1),
            npu::insn::ConditionalJump{reg(10), reg(8), npu::JumpConditionIndex::NotZero,
                                       imm<npu::ImmediateValue11>(-2)},
            op_imm(IO::ShiftLeft, 5, 1, 3),
            op(RO::Add, 5, 5, 1),
            op_imm(IO::FixedpointToFloat, 6, 1, FIXED_INTEGER_BITS),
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
