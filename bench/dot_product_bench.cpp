// Simulated multiply-accumulates per second of the dot-product engine: one
// dense ExecuteTensorUnit (full windows of data on every lane, every MAC row
// fed, each input used for 8 steps) over all slices of a PE, beside a native
// loop of the same int16 multiply-accumulates over the same slices on the
// same threads; the same with the global adder tree and the output stage
// behind it (0x2f); and values per second of a vector operation (0x63) beside
// the transpose path (0x23) over the same fetched values, and that beside a
// native loop that moves the same bytes. The tensor unit runs directly on a
// PE's SRAM, without the device around it.
//
// Every path runs with the slice pool on one thread, on eight and on all the
// machine has; after the table the program prints each path's ratio to its
// reference of the same run (the native loop for 0x07, 0x07 for 0x2f, 0x23
// for 0x63, the native byte loop for 0x23) and each path's and native loop's
// speed-up from one thread to eight and to all.
//
// The configuration is process-wide, so the program runs itself once per
// configuration (dunmar, then the 256-slice veltrina-4pe) unless
// NPU_GLOBAL_CONFIG_PATH names one.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "per_configuration.hpp"
#include "ratio_reporter.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/enable_bitmap.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"

namespace {

constexpr std::uint16_t INPUTS = 512;
constexpr std::uint16_t STEPS_PER_INPUT = 8;

const npu::Config& config() { return npu::global_config(); }
std::size_t lanes() { return config().mac_width; }
std::size_t mac_rows() { return config().mac_height; }
std::uint64_t macs_per_instruction() {
  return std::uint64_t{config().num_slices} * INPUTS * STEPS_PER_INPUT * mac_rows() * lanes();
}

// Every slice reads INPUTS inputs of mac_width bytes, a flit a packet, and
// feeds each to all MAC rows for STEPS_PER_INPUT steps; the rows never pop.
npu::RegisterMap dense_image() {
  const std::uint32_t word = config().sram_access_width;
  const std::uint32_t flit_words = config().fetch_network_width / word;
  const std::uint32_t flits = static_cast<std::uint32_t>(lanes()) / config().fetch_network_width;
  npu::RegisterMap map = npu::RegisterMap::clear();
  map.fetch_unit.last_dim = 1;
  map.fetch_unit.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  map.fetch_unit.limits = {1, static_cast<std::uint16_t>(INPUTS * flits * flit_words), 1, 1, 1, 1, 1, 1};
  map.fetch_unit.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  map.fetch_unit.words_per_packet = static_cast<std::uint8_t>(flit_words);
  npu::DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = static_cast<std::uint8_t>(std::countr_zero(lanes()));
  engine.acc_limit = 0;
  engine.mac_rows = static_cast<std::uint8_t>(mac_rows());
  engine.flits_per_input = static_cast<std::uint8_t>(flits);
  engine.pop_dim = 1;
  engine.iter_seq_limits = {STEPS_PER_INPUT, INPUTS, 1, 1, 1, 1, 1, 1};
  return map;
}

// The threads a benchmark's argument names: 0 for one per processor.
std::size_t pool_threads(const benchmark::State& state) {
  return state.range(0) == 0 ? std::thread::hardware_concurrency() : static_cast<std::size_t>(state.range(0));
}

// The operands every path fetches: the SRAM as a repeating run of small
// values.
void fill_small_values(npu::PeDataMemory& memory) {
  std::span<std::uint8_t> store = memory.store();
  for (std::size_t k = 0; k < store.size(); ++k) store[k] = static_cast<std::uint8_t>(k % 5);
}

// Every slice's register file as a repeating run of small weights.
void fill_weights(npu::TensorUnit& unit) {
  for (npu::DpeState& engine : unit.dpe_states()) {
    for (std::size_t k = 0; k < engine.register_file().size(); ++k) {
      engine.register_file()[k] = static_cast<std::int16_t>(k % 3);
    }
  }
}

// The rate of `name` (`per_iteration` of them each iteration), and the
// threads of the slice pool the tensor unit ran on.
void count_rate(benchmark::State& state, const char* name, std::uint64_t per_iteration) {
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_iteration), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(npu::slice_pool_threads());
}

void BM_DotProduct(benchmark::State& state) {
  const npu::SlicePoolLimit limit(pool_threads(state));
  npu::PeDataMemory memory;
  fill_small_values(memory);
  npu::TensorUnit unit;
  for (npu::RegisterMap& map : unit.register_maps()) map = dense_image();
  fill_weights(unit);
  for (auto _ : state) {
    npu::DataMemoryForTu view(memory.store());
    unit.execute(npu::EnableBitmap(0x07), view);
    // The rows never pop, so the sums grow; start them again between runs.
    state.PauseTiming();
    for (npu::DpeState& engine : unit.dpe_states()) {
      for (std::size_t row = 0; row < engine.num_rows(); ++row) {
        std::ranges::fill(engine.acc(row), 0);
        engine.counter(row) = 0;
      }
    }
    state.ResumeTiming();
  }
  count_rate(state, "MACs/s", macs_per_instruction());
}
BENCHMARK(BM_DotProduct)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Commits 4096 words of a slice's output from 128 KiB on.
void commit_words(npu::RegisterMap& map) {
  const std::uint32_t word = config().sram_access_width;
  map.commit_sequencer.slice_enable_bitmap_mask.words.fill(0xFFFFFFFF);
  map.commit_sequencer.base = 128 * 1024;
  map.commit_sequencer.limits = {4096, 1, 1, 1, 1, 1, 1, 1};
  map.commit_sequencer.strides = {static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0, 0};
}

// 0x2f: the dense instruction whose rows pop after each input's steps, the
// global adder tree summing slice pairs into the even slice, the rows
// committed as words.
void BM_DotProductThroughAdderTree(benchmark::State& state) {
  const npu::SlicePoolLimit limit(pool_threads(state));
  npu::PeDataMemory memory;
  fill_small_values(memory);
  npu::TensorUnit unit;
  npu::RegisterMap image = dense_image();
  image.dot_product_engine.acc_limit = STEPS_PER_INPUT;
  image.global_adder_tree.global_adder_tree_depth = 1;
  image.global_adder_tree.limits = {static_cast<std::uint16_t>(INPUTS * mac_rows()), 1, 1, 1, 1, 1, 1, 1};
  commit_words(image);
  for (npu::RegisterMap& map : unit.register_maps()) map = image;
  fill_weights(unit);
  for (auto _ : state) {
    npu::DataMemoryForTu view(memory.store());
    unit.execute(npu::EnableBitmap(0x2F), view);
  }
  count_rate(state, "MACs/s", macs_per_instruction());
}
BENCHMARK(BM_DotProductThroughAdderTree)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0x63: every fetched value through the vector engine (the multiplier with
// a private register, which every lane of every configuration has), as
// 32-bit results, committed.
void BM_VectorOperation(benchmark::State& state) {
  const npu::SlicePoolLimit limit(pool_threads(state));
  npu::PeDataMemory memory;
  fill_small_values(memory);
  npu::TensorUnit unit;
  npu::RegisterMap image = dense_image();
  commit_words(image);
  npu::VectorEngine& ve = image.vector_engine;
  ve.io_mode = 3;
  ve.register_sets = 1;
  ve.register_reuse_count = 1;
  ve.fu_instructions = {0x01, 0, 0, 0, 0, 0};
  ve.fu_private_registers.fill(3);
  for (npu::RegisterMap& map : unit.register_maps()) map = image;
  const std::uint64_t values = std::uint64_t{config().num_slices} * INPUTS * lanes();
  for (auto _ : state) {
    npu::DataMemoryForTu view(memory.store());
    unit.run_vector_operation(npu::EnableBitmap(0x63), view);
  }
  count_rate(state, "values/s", values);
}
BENCHMARK(BM_VectorOperation)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 0x23: the same fetched values as bytes, committed, without an engine.
void BM_TransposeOperation(benchmark::State& state) {
  const npu::SlicePoolLimit limit(pool_threads(state));
  npu::PeDataMemory memory;
  fill_small_values(memory);
  npu::TensorUnit unit;
  npu::RegisterMap image = dense_image();
  commit_words(image);
  for (npu::RegisterMap& map : unit.register_maps()) map = image;
  const std::uint64_t values = std::uint64_t{config().num_slices} * INPUTS * lanes();
  for (auto _ : state) {
    npu::DataMemoryForTu view(memory.store());
    unit.run_transpose(npu::EnableBitmap(0x23), view);
  }
  count_rate(state, "values/s", values);
}
BENCHMARK(BM_TransposeOperation)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The native reference of the transpose path: the same bytes of every slice
// widened to 16-bit values a chunk at a time, narrowed back and copied to
// where the path commits them, slice by slice on the same number of
// threads, in plain loops.
void BM_NativeByteStream(benchmark::State& state) {
  const tbb::global_control control(tbb::global_control::max_allowed_parallelism, pool_threads(state));
  npu::PeDataMemory memory;
  fill_small_values(memory);
  npu::DataMemoryForTu view(memory.store());
  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::size_t bytes = INPUTS * lanes();
  constexpr std::size_t CHUNK = 4096;
  constexpr std::size_t COMMITTED_AT = 128 * 1024;
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slices.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        thread_local std::vector<std::int16_t> chunk(CHUNK);
                        thread_local std::vector<std::uint8_t> data;
                        data.resize(bytes);
                        std::int16_t* __restrict values = chunk.data();
                        for (std::size_t slice = range.begin(); slice != range.end(); ++slice) {
                          const std::uint8_t* __restrict from = slices[slice].data();
                          std::uint8_t* __restrict to = data.data();
                          for (std::size_t begin = 0; begin < bytes; begin += CHUNK) {
                            const std::size_t count = std::min(CHUNK, bytes - begin);
                            for (std::size_t k = 0; k < count; ++k)
                              values[k] = static_cast<std::int8_t>(from[begin + k]);
                            for (std::size_t k = 0; k < count; ++k)
                              to[begin + k] = static_cast<std::uint8_t>(values[k]);
                          }
                          std::memcpy(slices[slice].data() + COMMITTED_AT, data.data(), bytes);
                        }
                      });
    benchmark::ClobberMemory();
  }
  const std::uint64_t values = std::uint64_t{config().num_slices} * bytes;
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeByteStream)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The native reference: the same multiply-accumulates, slice by slice on
// the same number of threads, each input's lanes times one MAC row's weights.
void BM_NativeMultiplyAccumulate(benchmark::State& state) {
  const tbb::global_control control(tbb::global_control::max_allowed_parallelism, pool_threads(state));
  const std::size_t slices = config().num_slices;
  std::vector<std::int16_t> inputs(slices * INPUTS * lanes());
  for (std::size_t k = 0; k < inputs.size(); ++k) inputs[k] = static_cast<std::int16_t>(k % 5);
  std::vector<std::int16_t> weights(slices * mac_rows() * lanes());
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = static_cast<std::int16_t>(k % 3);
  std::vector<std::int32_t> sums(slices * mac_rows() * lanes());
  const std::size_t width = lanes();
  const std::size_t rows = mac_rows();
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slices, 1), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t slice = range.begin(); slice != range.end(); ++slice) {
        const std::int16_t* input = inputs.data() + slice * INPUTS * width;
        std::int32_t* sum = sums.data() + slice * rows * width;
        const std::int16_t* weight = weights.data() + slice * rows * width;
        for (std::size_t i = 0; i < INPUTS; ++i, input += width) {
          for (std::size_t step = 0; step < STEPS_PER_INPUT; ++step) {
            for (std::size_t r = 0; r < rows; ++r) {
              for (std::size_t j = 0; j < width; ++j) {
                sum[r * width + j] += std::int32_t{weight[r * width + j]} * input[j];
              }
            }
          }
        }
      }
    });
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
  }
  state.counters["MACs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * macs_per_instruction()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeMultiplyAccumulate)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (int status = 0; npu::bench::run_per_configuration(argv, {"dunmar", "veltrina-4pe"}, status)) return status;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each path beside its reference, on one thread and on all; then each
  // path's speed-up from one thread.
  std::vector<npu::bench::RatioPair> pairs;
  for (const std::string threads : {"/0", "/1"}) {
    pairs.push_back({"BM_DotProduct" + threads, "BM_NativeMultiplyAccumulate" + threads, "MACs/s"});
    pairs.push_back({"BM_DotProductThroughAdderTree" + threads, "BM_DotProduct" + threads, "MACs/s"});
    pairs.push_back({"BM_VectorOperation" + threads, "BM_TransposeOperation" + threads, "values/s"});
    pairs.push_back({"BM_TransposeOperation" + threads, "BM_NativeByteStream" + threads, "values/s"});
  }
  const std::pair<std::string, std::string> paths[] = {
      {"BM_DotProduct", "MACs/s"},
      {"BM_DotProductThroughAdderTree", "MACs/s"},
      {"BM_VectorOperation", "values/s"},
      {"BM_TransposeOperation", "values/s"},
      {"BM_NativeMultiplyAccumulate", "MACs/s"},
      {"BM_NativeByteStream", "values/s"},
  };
  for (const auto& [path, counter] : paths) {
    for (const std::string threads : {"/8", "/0"}) pairs.push_back({path + threads, path + "/1", counter});
  }
  npu::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
