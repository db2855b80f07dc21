// Simulated scalar instructions per second on one PE, through the C
// interface: one task whose loop runs `n` iterations of three instructions
// (add, decrement, conditional jump back); items are executed instructions.
// Beside it, in the same run, a minimal interpreter of the same loop over
// pre-decoded records with the same bookkeeping (a 32-register file, the pc
// checked against the program's bounds, instruction and taken-branch
// counters, a stop flag loaded per instruction), and the ratio of the two.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/values/immediates.hpp"
#include "npu/npu.h"
#include "ratio_reporter.hpp"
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

// The reference interpreter: records decoded before the run, one switch per
// instruction.
struct Record {
  enum class Op : std::uint8_t { Add, AddImmediate, JumpIfNotZero, Exit } op;
  std::uint8_t destination, a, b;
  std::int32_t immediate;
};

void BM_PreDecodedReference(benchmark::State& state) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  const std::vector<Record> program{
      {Record::Op::Add, 1, 1, 0, 0},
      {Record::Op::AddImmediate, 0, 0, 0, -1},
      {Record::Op::JumpIfNotZero, 0, 0, 2, -2},
      {Record::Op::Exit, 0, 0, 0, 0},
  };
  std::atomic<bool> stop{false};
  std::uint64_t executed = 0;
  for (auto _ : state) {
    std::array<std::uint32_t, 32> registers{};
    registers[0] = iterations;
    std::uint64_t count = 0;
    std::uint64_t taken = 0;
    std::size_t pc = 0;
    for (;;) {
      if (pc >= program.size() || stop.load(std::memory_order_relaxed)) break;
      const Record& record = program[pc];
      ++count;
      switch (record.op) {
        case Record::Op::Add:
          registers[record.destination] = registers[record.a] + registers[record.b];
          ++pc;
          continue;
        case Record::Op::AddImmediate:
          registers[record.destination] = registers[record.a] + static_cast<std::uint32_t>(record.immediate);
          ++pc;
          continue;
        case Record::Op::JumpIfNotZero:
          if (registers[record.a] != registers[record.b]) {
            ++taken;
            pc = static_cast<std::size_t>(static_cast<std::int64_t>(pc) + record.immediate);
          } else {
            ++pc;
          }
          continue;
        case Record::Op::Exit: break;
      }
      break;
    }
    benchmark::DoNotOptimize(registers);
    benchmark::DoNotOptimize(taken);
    executed += count - 1;  // Exit is not counted, as the device does not count it
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(executed));
}
BENCHMARK(BM_PreDecodedReference)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({{"BM_ScalarLoopOnOnePe", "BM_PreDecodedReference", "items_per_second"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
