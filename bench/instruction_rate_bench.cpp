// Simulated scalar instructions per second on one PE, through the C
// interface: one task whose loop runs `n` iterations of three instructions
// (add, decrement, conditional jump back); items are executed instructions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "isa/immediates.hpp"
#include "isa/instruction.hpp"
#include "isa/program_binary.hpp"
#include "npu/npu.h"
#include "support/program_builder.hpp"

namespace {

using npu::RegisterIndex;
using npu::RegisterValue;

constexpr std::uint32_t DATA_WINDOW = 0x08000000;

RegisterIndex<RegisterValue> reg(std::uint8_t number) { return RegisterIndex<RegisterValue>::from_raw(number); }

std::vector<std::uint8_t> loop_program() {
  npu::testing::ProgramBuilder builder;
  builder.pe(0)
      .task(1, static_cast<std::uint32_t>(npu::task_section_bytes()))
      .fill_tasks()
      .instructions({
          npu::insn::RegisterOperator{reg(1), reg(1), reg(0), npu::RegisterOperatorIndex::Add,
                                      npu::UnsignedImmediateValue3::from_raw(0).value()},
          npu::insn::ImmediateOperator{reg(0), reg(0), npu::ImmediateOperatorIndex::Add,
                                       npu::ImmediateValue11::from_raw(-1).value()},
          npu::insn::ConditionalJump{reg(0), reg(2), npu::JumpConditionIndex::NotZero,
                                     npu::ImmediateValue11::from_raw(-2).value()},
          npu::insn::Exit{},
      });
  return builder.build();
}

void BM_ScalarLoopOnOnePe(benchmark::State& state) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  Npu* device = nullptr;
  if (create_npu(nullptr, &device) != 0) {
    state.SkipWithError("create_npu failed");
    return;
  }
  const std::vector<std::uint8_t> binary = loop_program();
  if (npu_program_binary(device, binary.data(), static_cast<std::uint32_t>(binary.size())) != 0) {
    state.SkipWithError("npu_program_binary failed");
    destroy_npu(device);
    return;
  }
  std::vector<std::uint8_t> sram(64 * 32);
  for (auto _ : state) {
    // The SRAM read queues behind the task at the PE, so it returns once the task has ended.
    if (npu_send_operand_scalar(device, 0, 0, 0, iterations) != 0 ||
        npu_read_from_sram(device, 0, DATA_WINDOW, static_cast<std::uint32_t>(sram.size()), sram.data()) != 0) {
      state.SkipWithError("the task could not run");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * iterations);
  destroy_npu(device);
}

// The work runs on the PE thread, so the rate is taken over wall-clock time.
BENCHMARK(BM_ScalarLoopOnOnePe)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
