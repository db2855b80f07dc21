// The cost of the trace at its call sites while tracing is off, the normal
// case: what every instruction, register write and slice step pays for the
// events and spans it carries. The base for comparing any change to the
// tracing core.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/trace.hpp"

namespace {

void BM_TraceEventWhileOff(benchmark::State& state) {
  std::uint32_t word = 0x12345678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(word);
    NPU_TRACE("npu_isa::register_set", "[register] r{}: 0x{:08X}", 3, word);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TraceEventWhileOff);

void BM_TraceSpanWhileOff(benchmark::State& state) {
  std::uint64_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index);
    NPU_SPAN(span, npu::trace::Level::Debug, "execute_instruction", {"sequence_index", index},
             {"program_counter", index * 4}, {"instruction", "nop"});
    benchmark::ClobberMemory();
    ++index;
  }
}
BENCHMARK(BM_TraceSpanWhileOff);

}  // namespace
