// Two paths of the device through the C interface: the round trip of a
// trivial task (the host sends its operand, the task commits, the host
// receives the commit record), and the bandwidth of the tensor DMA between
// DRAM and SRAM, which moves one DRAM bulk piece per request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capi/task_program.hpp"
#include "config/config.hpp"
#include "isa/register_map.hpp"
#include "npu/npu.h"
#include "support/program_builder.hpp"

namespace {

using npu::testing::Code;
using npu::testing::reg;

auto mac_aligned(std::uint8_t n) { return reg<npu::ByteAddress<npu::MacAligned>>(n); }
auto low(std::uint8_t n) { return reg<npu::DramAddressLow>(n); }
auto high(std::uint8_t n) { return reg<npu::DramAddressHigh>(n); }

// A device with one program loaded on PE 0, destroyed with the benchmark.
class Device {
 public:
  explicit Device(const std::vector<std::uint8_t>& binary) {
    ok_ = create_npu(nullptr, &npu_) == 0 &&
          npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size())) == 0;
  }
  ~Device() {
    if (npu_ != nullptr) destroy_npu(npu_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ok() const { return ok_; }
  // Starts task 0 of PE 0 and waits for its commit record.
  bool run_to_commit() {
    CommitRecord record{};
    return npu_send_operand_scalar(npu_, 0, 0, 0, 0) == 0 && npu_wait_for_commit(npu_, &record, -1) == 0;
  }

 private:
  ::Npu* npu_ = nullptr;
  bool ok_ = false;
};

std::vector<std::uint8_t> binary_of(const Code& code, const std::vector<std::uint8_t>& behind = {}) {
  npu::testing::ProgramBuilder builder;
  builder.pe(0).task(1, Code::origin()).fill_tasks().instructions(code.records()).raw_instructions(behind);
  return builder.build();
}

void BM_TrivialTaskRoundTrip(benchmark::State& state) {
  Code code;
  code.set(1, 0).set(2, npu::global_config().size_dram_bulk);
  code.add(npu::insn::CommitMemory{low(1), high(1), reg<std::uint32_t>(2)}).add(npu::insn::Exit{});
  Device device(binary_of(code));
  if (!device.ok()) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!device.run_to_commit()) {
      state.SkipWithError("the task did not commit");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One task moves `rows` MAC rows into (or out of) each of `networks` slices
// with one tensor DMA instruction, then commits.
template <bool Load>
void BM_TensorDma(benchmark::State& state) {
  const npu::Config& config = npu::global_config();
  const auto networks = static_cast<std::uint32_t>(state.range(0));
  const auto rows = static_cast<std::uint16_t>(state.range(1));
  const std::uint32_t network_bytes = std::uint32_t{rows} * config.mac_width;
  const std::uint32_t pieces = network_bytes / config.size_dram_bulk;
  const npu::TensorDMARegisterMap map = npu::testing::dma_descriptor(
      networks, config.size_sram_slice_address_space, network_bytes, rows, static_cast<std::uint16_t>(pieces),
      static_cast<std::int32_t>(config.size_dram_bulk));
  const auto build = [&](std::uint32_t distance, std::uint32_t& instruction_pc, std::uint32_t& descriptor_pc) {
    Code code;
    code.set(1, 0).set(3, 0x100000).set(4, 0).set(5, 1).set(6, config.size_dram_bulk).set(2, distance);
    instruction_pc = code.pc();
    if constexpr (Load) {
      code.add(npu::insn::LoadTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                           reg<npu::CompletionId>(5)});
      code.add(npu::insn::CommitMemory{low(4), high(4), reg<std::uint32_t>(6)});
    } else {
      code.add(npu::insn::StoreTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                            reg<npu::CompletionId>(5)});
    }
    code.add(npu::insn::Exit{});
    descriptor_pc = code.pc() + 4;
    return code;
  };
  std::uint32_t instruction_pc = 0;
  std::uint32_t descriptor_pc = 0;
  (void)build(0, instruction_pc, descriptor_pc);
  Device device(binary_of(build((descriptor_pc - instruction_pc) / 4, instruction_pc, descriptor_pc),
                          npu::testing::descriptor_record(map)));
  if (!device.ok()) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!device.run_to_commit()) {
      state.SkipWithError("the transfer did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * networks * network_bytes);
}

void BM_LoadTensorMemory(benchmark::State& state) { BM_TensorDma<true>(state); }
void BM_StoreTensorMemory(benchmark::State& state) { BM_TensorDma<false>(state); }

// The work runs on the device's threads, so rates are taken over wall-clock time.
BENCHMARK(BM_TrivialTaskRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadTensorMemory)->Args({4, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTensorMemory)->Args({4, 1024})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
