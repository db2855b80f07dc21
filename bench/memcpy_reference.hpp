#pragma once
// The native reference of the DRAM and tensor-DMA benchmarks: memcpy of
// `state.range(0)` bytes. Source and destination lie half a page apart: two
// separate buffers of these sizes start at the same offset of their pages,
// where this kind of processor's copy loses most of its speed to 4 KiB
// aliasing (128 KiB ran at a tenth of its rate), which would flatter every
// ratio to it.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace npu::bench {

inline void memcpy_reference(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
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

}  // namespace npu::bench
