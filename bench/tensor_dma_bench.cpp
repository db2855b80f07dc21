// Bytes per second of the tensor DMA block itself, between a DRAM store and
// a PE's SRAM on the calling thread, without the device around it: loads
// and stores of 128 KiB (4 slices of 1024 MAC rows) and 4 MiB (64 slices of
// 2048), the shapes transfer_bench runs through the C interface, beside
// memcpy of the same sizes in the same run. The DRAM range is written once
// before the runs, so that they measure the transfer and not the store's
// first touch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "device/dram_store.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "memcpy_reference.hpp"
#include "ratio_reporter.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/load.hpp"
#include "tensor/tensor_dma/store.hpp"

namespace {

constexpr std::uint64_t DRAM_BASE = 0x100000;

// One walk of one dimension.
template <class Base>
npu::Sequencer<Base> row(Base base, std::uint64_t points, std::uint64_t step) {
  npu::Sequencer<Base> sequence;
  sequence.limits[0] = static_cast<npu::Limit>(points);
  sequence.indexer.base = base;
  sequence.indexer.strides[0] = static_cast<std::int32_t>(step);
  return sequence;
}

// `networks` networks of `rows` MAC rows each: network n is slice n of the
// SRAM and the n-th run of DRAM, the runs back to back.
struct Shape {
  std::uint64_t networks;
  std::uint64_t rows;

  explicit Shape(const benchmark::State& state)
      : networks(static_cast<std::uint64_t>(state.range(0))), rows(static_cast<std::uint64_t>(state.range(1))) {}
  std::uint64_t network_bytes() const { return rows * npu::global_config().mac_width; }
  std::uint64_t bytes() const { return networks * network_bytes(); }
  npu::Sequencer<std::uint64_t> dram() const {
    const npu::Config& config = npu::global_config();
    return row<std::uint64_t>(DRAM_BASE, network_bytes() / config.size_dram_bulk, config.size_dram_bulk);
  }
  npu::Sequencer<std::uint32_t> sram() const { return row<std::uint32_t>(0, rows, npu::global_config().mac_width); }
  std::uint32_t sram_step() const { return npu::global_config().size_sram_slice_address_space; }
};

void BM_TensorDmaLoad(benchmark::State& state) {
  const Shape shape(state);
  npu::DramStore dram;
  if (!dram.write(DRAM_BASE, std::vector<std::uint8_t>(shape.bytes(), 0x5A))) std::abort();
  npu::PeDataMemory sram;
  const npu::LoadTensor record = npu::LoadTensor::create(shape.dram(), shape.sram(), shape.networks, shape.sram_step(),
                                                         static_cast<std::uint32_t>(shape.network_bytes()), 0);
  for (auto _ : state) {
    if (!npu::load_tensor(record, sram, dram)) state.SkipWithError("the load failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.bytes()));
}

void BM_TensorDmaStore(benchmark::State& state) {
  const Shape shape(state);
  npu::DramStore dram;
  if (!dram.write(DRAM_BASE, std::vector<std::uint8_t>(shape.bytes(), 0x5A))) std::abort();
  npu::PeDataMemory sram;
  std::memset(sram.store().data(), 0xA5, sram.store().size());
  const npu::StoreTensor record =
      npu::StoreTensor::create(shape.sram(), shape.dram(), shape.networks, shape.sram_step(),
                               static_cast<std::uint32_t>(shape.network_bytes()), 0);
  for (auto _ : state) {
    if (!npu::store_tensor(record, sram, dram)) state.SkipWithError("the store failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.bytes()));
}

void BM_MemcpyReference(benchmark::State& state) { npu::bench::memcpy_reference(state); }

BENCHMARK(BM_TensorDmaLoad)->Args({4, 1024})->Args({64, 2048})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TensorDmaStore)->Args({4, 1024})->Args({64, 2048})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyReference)->Arg(128 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({
      {"BM_TensorDmaLoad/4/1024", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_TensorDmaStore/4/1024", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_TensorDmaLoad/64/2048", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_TensorDmaStore/64/2048", "BM_MemcpyReference/4194304", "bytes_per_second"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
