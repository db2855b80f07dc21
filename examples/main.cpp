// A host program that drives the simulator through its C interface only: it
// creates a device on the built-in default configuration, loads one program
// per PE, runs it as a task on every PE with scalar operands, reads the
// results back from SRAM and checks them against its own computation.
//
// The task, per PE, with operands r0 = n, r1 = x, r2 = a, r3 = b (a and b
// are float bit patterns):
//   r4 = 1 + 2 + ... + n              (a counted loop)
//   r5 = 9 x                          ((x << 3) + x)
//   r6 = x as a fixed-point number with 23 integer bits, as a float
//   r7 = a / b, r9 = sqrt(a)          (the device's fp32 units)
// and stores r4, r5, r6, r7, r9 at SRAM bytes 0, 4, 8, 12, 16 of slice 0.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "isa/immediates.hpp"
#include "isa/instruction.hpp"
#include "isa/program_binary.hpp"
#include "npu/npu.h"
#include "support/program_builder.hpp"

namespace {

using npu::RegisterIndex;
using npu::RegisterValue;
using RO = npu::RegisterOperatorIndex;
using IO = npu::ImmediateOperatorIndex;

constexpr std::uint32_t DATA_WINDOW = 0x08000000;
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

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace

int main() {
  const auto start = std::chrono::steady_clock::now();
  Npu* device = nullptr;
  if (create_npu(nullptr, &device) != 0) {
    std::fprintf(stderr, "create_npu failed\n");
    return 1;
  }
  const std::vector<std::uint8_t> binary = program();
  if (npu_program_binary(device, binary.data(), static_cast<std::uint32_t>(binary.size())) != 0) {
    std::fprintf(stderr, "npu_program_binary failed\n");
    destroy_npu(device);
    return 1;
  }

  struct Inputs {
    std::uint32_t n, x;
    float a, b;
  };
  const Inputs inputs[PES] = {{100, 1234, 10.0F, 3.0F}, {37, 77, 2.0F, 7.0F}};
  int mismatches = 0;
  for (std::uint16_t pe = 0; pe < PES; ++pe) {
    const Inputs& in = inputs[pe];
    if (npu_send_operand_triple(device, pe, 0, in.n, in.x, bits(in.a)) != 0 ||
        npu_send_operand_scalar(device, pe, 0, 3, bits(in.b)) != 0) {
      std::fprintf(stderr, "sending the operands of PE%u failed\n", pe);
      ++mismatches;
    }
  }
  for (std::uint16_t pe = 0; pe < PES; ++pe) {
    const Inputs& in = inputs[pe];
    // 64 slices × 32 bytes: the first 32 bytes of every slice, slice 0 first.
    std::vector<std::uint8_t> bytes(64 * 32);
    if (npu_read_from_sram(device, pe, DATA_WINDOW, static_cast<std::uint32_t>(bytes.size()), bytes.data()) != 0) {
      std::fprintf(stderr, "reading the SRAM of PE%u failed\n", pe);
      ++mismatches;
      continue;
    }
    const std::uint32_t a = bits(in.a), b = bits(in.b);
    std::uint32_t quotient = 0, root = 0;
    fp32_divide_model(&a, &b, &quotient);
    fp32_sqrt_model(&a, &root);
    const struct {
      const char* name;
      std::uint32_t expected;
      bool is_float;
    } results[] = {
        {"sum 1..n", in.n * (in.n + 1) / 2, false},
        {"9 x", 9 * in.x, false},
        {"fixed x as float", bits(static_cast<float>(in.x) / static_cast<float>(1U << (31 - FIXED_INTEGER_BITS))),
         true},
        {"a / b", quotient, true},
        {"sqrt a", root, true},
    };
    for (std::size_t i = 0; i < 5; ++i) {
      const std::uint32_t got = word_at(bytes, 4 * i);
      const bool ok = got == results[i].expected;
      mismatches += ok ? 0 : 1;
      if (results[i].is_float) {
        std::printf("PE%u %-17s %.9g%s\n", pe, results[i].name, static_cast<double>(std::bit_cast<float>(got)),
                    ok ? "" : "  MISMATCH");
      } else {
        std::printf("PE%u %-17s %u%s\n", pe, results[i].name, got, ok ? "" : "  MISMATCH");
      }
    }
  }
  destroy_npu(device);
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%s in %.1f ms\n", mismatches == 0 ? "all results match" : "results differ", elapsed.count());
  return mismatches == 0 ? 0 : 1;
}
