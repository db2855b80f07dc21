// Bytes fetched per second by ExecuteTensorUnit 0x33 (fetch, transpose
// engine, commit) over every slice of the 256-slice built-in configuration,
// with the slice pool bounded to 1, 2, 4 and 8 threads, beside memcpy of the
// same bytes on this machine. The tensor unit runs directly on a PE's SRAM,
// without the device around it. Each slice reads 64 KiB (16 MiB in all, whose
// 16-bit packets no longer fit the caches) or 16 KiB (4 MiB in all).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/enable_bitmap.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"

namespace {

std::uint64_t bytes_fetched(std::uint64_t bytes_per_slice) { return bytes_per_slice * npu::global_config().num_slices; }

// Every slice reads its first KIB_PER_SLICE KiB word by word and commits the
// transposed blocks of 8 x 8 bytes right behind them.
npu::RegisterMap transpose_image(std::uint64_t bytes_per_slice) {
  const std::uint32_t word = npu::global_config().sram_access_width;
  const auto words = static_cast<std::uint16_t>(bytes_per_slice / word);
  npu::RegisterMap map = npu::RegisterMap::clear();
  map.fetch_unit.last_dim = 1;
  map.fetch_unit.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  map.fetch_unit.limits = {1, words, 1, 1, 1, 1, 1, 1};
  map.fetch_unit.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  map.fetch_unit.words_per_packet = 1;
  map.commit_sequencer.slice_enable_bitmap_mask.words.fill(0xFFFFFFFF);
  map.commit_sequencer.base = static_cast<std::uint32_t>(bytes_per_slice);
  map.commit_sequencer.limits = {words, 1, 1, 1, 1, 1, 1, 1};
  map.commit_sequencer.strides = {static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0, 0};
  map.transpose_engine = npu::TransposeEngine{.fetch_in_row_width = 8, .fetch_in_rows = 8, .fetch_out_rows = 8};
  return map;
}

void BM_TransposeOperation(benchmark::State& state) {
  const std::uint64_t bytes_per_slice = static_cast<std::uint64_t>(state.range(0)) * 1024;
  const npu::SlicePoolLimit limit(static_cast<std::size_t>(state.range(1)));
  npu::PeDataMemory memory;
  std::span<std::uint8_t> store = memory.store();
  for (std::size_t k = 0; k < store.size(); ++k) store[k] = static_cast<std::uint8_t>(k % 97);
  npu::TensorUnit unit;
  const npu::RegisterMap image = transpose_image(bytes_per_slice);
  for (npu::RegisterMap& map : unit.register_maps()) map = image;
  for (auto _ : state) {
    npu::DataMemoryForTu view(memory.store());
    unit.run_transpose(npu::EnableBitmap(0x33), view);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_fetched(bytes_per_slice)));
  state.counters["threads"] = static_cast<double>(npu::slice_pool_threads());
}
BENCHMARK(BM_TransposeOperation)
    ->ArgNames({"KiB_per_slice", "threads"})
    ->ArgsProduct({{64, 16}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The native reference: copying the fetched bytes once.
void BM_MemcpyReference(benchmark::State& state) {
  const std::uint64_t bytes = bytes_fetched(static_cast<std::uint64_t>(state.range(0)) * 1024);
  std::vector<std::uint8_t> source(bytes, 1);
  std::vector<std::uint8_t> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyReference)->ArgName("KiB_per_slice")->Arg(64)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The 256-slice configuration, unless the caller names another.
  setenv("NPU_GLOBAL_CONFIG_PATH", "veltrina-4pe", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
