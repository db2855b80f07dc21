// Two paths of the device through the C interface: the round trip of a
// trivial task (the host sends its operand, the task commits, the host
// receives the commit record), and the bandwidth of the tensor DMA between
// DRAM and SRAM. Beside them, in the same run, their native references (four
// hand-offs between plain threads; memcpy of the same sizes), the ratios,
// and how many cores the process keeps busy while a host waits on an idle
// device.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "npu/npu.h"
#include "ratio_reporter.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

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
// with `transfers` tensor DMA instructions in a row, then commits: with one,
// the task's round trip is part of the figure (at 128 KiB it takes longer
// than the copy); with 16, it is a small share of it.
template <bool Load>
void BM_TensorDma(benchmark::State& state) {
  const npu::Config& config = npu::global_config();
  const auto networks = static_cast<std::uint32_t>(state.range(0));
  const auto rows = static_cast<std::uint16_t>(state.range(1));
  const auto transfers = static_cast<int>(state.range(2));
  const std::uint32_t network_bytes = std::uint32_t{rows} * config.mac_width;
  const std::uint32_t pieces = network_bytes / config.size_dram_bulk;
  const npu::TensorDMARegisterMap map = npu::testing::dma_descriptor(
      networks, config.size_sram_slice_address_space, network_bytes, rows, static_cast<std::uint16_t>(pieces),
      static_cast<std::int32_t>(config.size_dram_bulk));
  // The program for a descriptor at byte `descriptor`; where the descriptor
  // lies behind that program goes to `descriptor_pc`.
  const auto build = [&](std::uint32_t descriptor, std::uint32_t& descriptor_pc) {
    Code code;
    code.set(1, 0).set(3, 0x100000).set(4, 0).set(5, 1).set(6, config.size_dram_bulk);
    for (int k = 0; k < transfers; ++k) {
      // The descriptor's distance in words from the instruction after the set.
      code.set(2, (descriptor - (code.pc() + 8)) / 4);
      if constexpr (Load) {
        code.add(npu::insn::LoadTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                             reg<npu::CompletionId>(5)});
      } else {
        code.add(npu::insn::StoreTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                              reg<npu::CompletionId>(5)});
      }
    }
    if constexpr (Load) code.add(npu::insn::CommitMemory{low(4), high(4), reg<std::uint32_t>(6)});
    code.add(npu::insn::Exit{});
    descriptor_pc = code.pc() + 4;
    return code;
  };
  std::uint32_t descriptor_pc = 0;
  (void)build(0, descriptor_pc);
  Device device(binary_of(build(descriptor_pc, descriptor_pc), npu::testing::descriptor_record(map)));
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * transfers * networks * network_bytes);
}

void BM_LoadTensorMemory(benchmark::State& state) { BM_TensorDma<true>(state); }
void BM_StoreTensorMemory(benchmark::State& state) { BM_TensorDma<false>(state); }

// The process's CPU time so far, user and system, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The native reference of a round trip: the host's thread hands a token to
// a chain of three threads and gets it back, four blocking hand-offs.
void BM_NativeHandOffChain(benchmark::State& state) {
  std::array<std::binary_semaphore, 4> hand{std::binary_semaphore(0), std::binary_semaphore(0),
                                            std::binary_semaphore(0), std::binary_semaphore(0)};
  std::atomic<bool> stop{false};
  std::vector<std::thread> chain;
  for (std::size_t k = 0; k < 3; ++k) {
    chain.emplace_back([&, k] {
      for (;;) {
        hand[k].acquire();
        if (stop.load()) {
          hand[k + 1].release();
          return;
        }
        hand[k + 1].release();
      }
    });
  }
  for (auto _ : state) {
    hand[0].release();
    hand[3].acquire();
  }
  stop.store(true);
  hand[0].release();
  hand[3].acquire();
  for (std::thread& thread : chain) thread.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Cores kept busy while the host waits 20 ms for a commit that never comes.
void BM_IdleWait(benchmark::State& state) {
  ::Npu* npu = nullptr;
  if (create_npu(nullptr, &npu) != 0) {
    state.SkipWithError("create_npu failed");
    return;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    CommitRecord record{};
    (void)npu_wait_for_commit(npu, &record, 20);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu += cpu_seconds() - cpu_before;
  }
  destroy_npu(npu);
  state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
}

void BM_MemcpyReference(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Source and destination half a page apart: two separate buffers of these
  // sizes start at the same offset of their pages, where this kind of
  // processor's copy loses most of its speed to 4 KiB aliasing (128 KiB ran
  // at a tenth of its rate), which would flatter every ratio to it.
  constexpr std::size_t HALF_PAGE = 2048;
  std::vector<std::uint8_t> buffer(2 * size + HALF_PAGE, 0x5A);
  const std::uint8_t* const from = buffer.data();
  std::uint8_t* const to = buffer.data() + size + HALF_PAGE;
  for (auto _ : state) {
    std::memcpy(to, from, size);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The work runs on the device's threads, so rates are taken over wall-clock time.
BENCHMARK(BM_TrivialTaskRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeHandOffChain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleWait)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// 128 KiB (4 slices of 1024 MAC rows) and 4 MiB (64 slices of 2048), one
// transfer per task or 16 (the task's round trip then a small share).
BENCHMARK(BM_LoadTensorMemory)
    ->Args({4, 1024, 1})
    ->Args({64, 2048, 1})
    ->Args({4, 1024, 16})
    ->Args({64, 2048, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTensorMemory)
    ->Args({4, 1024, 1})
    ->Args({64, 2048, 1})
    ->Args({4, 1024, 16})
    ->Args({64, 2048, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReference)->Arg(128 << 10)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({
      {"BM_TrivialTaskRoundTrip", "BM_NativeHandOffChain", "", true},
      {"BM_LoadTensorMemory/4/1024/1", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_StoreTensorMemory/4/1024/1", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_LoadTensorMemory/64/2048/1", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_StoreTensorMemory/64/2048/1", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_LoadTensorMemory/4/1024/16", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_StoreTensorMemory/4/1024/16", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_LoadTensorMemory/64/2048/16", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_StoreTensorMemory/64/2048/16", "BM_MemcpyReference/4194304", "bytes_per_second"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
