// DRAM transfer bandwidth as the host sees it: 4 MiB writes and reads
// through the C interface (the calling thread copies straight into the
// store's pages and out of them), against memcpy of the same size on this
// machine.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "npu/npu.h"
#include "ratio_reporter.hpp"

namespace {

constexpr std::size_t TRANSFER = std::size_t{4} << 20;
constexpr std::uint64_t ADDRESS = std::uint64_t{1} << 30;

// One device for all benchmarks, its DRAM range written once so that reads
// measure the store and not its first touch.
class Device {
 public:
  Device() : bytes_(TRANSFER, 0x5A) {
    if (create_npu(nullptr, &npu_) != 0) std::abort();
    if (npu_write_to_dram(npu_, ADDRESS, bytes_.data(), TRANSFER) != 0) std::abort();
  }
  ~Device() { destroy_npu(npu_); }
  Npu* npu() const { return npu_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  Npu* npu_ = nullptr;
  std::vector<std::uint8_t> bytes_;
};

Device& device() {
  static Device shared;
  return shared;
}

void BM_WriteToDram(benchmark::State& state) {
  Device& d = device();
  for (auto _ : state) {
    if (npu_write_to_dram(d.npu(), ADDRESS, d.bytes().data(), TRANSFER) != 0) state.SkipWithError("write failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(TRANSFER));
}
BENCHMARK(BM_WriteToDram)->UseRealTime();

void BM_ReadFromDram(benchmark::State& state) {
  Device& d = device();
  std::vector<std::uint8_t> out(TRANSFER);
  for (auto _ : state) {
    if (npu_read_from_dram(d.npu(), ADDRESS, TRANSFER, out.data()) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(TRANSFER));
}
BENCHMARK(BM_ReadFromDram)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from(TRANSFER, 0x5A);
  std::vector<std::uint8_t> to(TRANSFER);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), TRANSFER);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(TRANSFER));
}
BENCHMARK(BM_Memcpy)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({
      {"BM_WriteToDram", "BM_Memcpy", "bytes_per_second"},
      {"BM_ReadFromDram", "BM_Memcpy", "bytes_per_second"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
