// The ExecuteTensorUnit operations of the tensor unit: each slice reads with
// its own FetchUnit block, the packets are routed lazily by slice 0's
// topology, and one step per slice turns its stream into committed data.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "tensor/commit_sequencer/commit_sequencer.hpp"
#include "tensor/commit_sequencer/commit_sequencer_sfr.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/flat_buffer.hpp"
#include "tensor/global_adder_tree/global_adder_tree.hpp"
#include "tensor/output_stage/rows_to_le_bytes.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"
#include "tensor/transpose_engine/transpose_engine.hpp"
#include "tensor/vector_engine/vector_engine.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TENSOR_UNIT_TARGET = "npu_sim::tensor_unit";

// The low byte of every value, written from `out` on; whether every value
// lies in the signed byte range. A loop of its own, unrolled: as one vector
// a round, inlined or not, it ran at half its speed wherever the linker put
// it at some offsets in a cache line.
[[gnu::noinline]] bool narrow_run(const std::int16_t* __restrict values, std::size_t count,
                                  std::uint8_t* __restrict out) {
  std::int16_t low = 0;
  std::int16_t high = 0;
#pragma GCC unroll 4
  for (std::size_t k = 0; k < count; ++k) {
    low = std::min(low, values[k]);
    high = std::max(high, values[k]);
    out[k] = static_cast<std::uint8_t>(values[k]);
  }
  return low >= -128 && high <= 127;
}

// Every value as one byte, its 8-bit two's-complement form, written from
// `out` on; a value outside the signed byte range is a broken rule of the
// program.
std::uint8_t* narrow_to_bytes(std::span<const std::int16_t> values, std::uint8_t* out) {
  if (!narrow_run(values.data(), values.size(), out)) {
    for (const std::int16_t value : values) {
      if (value < -128 || value > 127) fatal("fetched value {} does not fit in a signed byte", value);
    }
  }
  return out + values.size();
}

void stream_bytes(FetchStream& stream, FlatBuffer<std::uint8_t>& bytes) {
  bytes.resize(stream.value_bound());
  std::uint8_t* out = bytes.data();
  while (const std::optional<std::span<const std::int16_t>> run = stream.next_run()) {
    out = narrow_to_bytes(*run, out);
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
}

template <class Buffers>
void transpose_and_commit(std::size_t slice, const RegisterMap& map, std::span<std::uint8_t> slice_bytes,
                          EnableBitmap enable_bitmap, std::span<const std::uint8_t> data, Buffers& buffers);

// The buffers of the output stages, one set per thread, reused slice after
// slice: a slice's output is written and committed while it stays in the
// thread's cache, and a unit keeps no set per slice. A thread runs one
// output stage at a time, since nothing a step calls fans out work of its
// own.
struct StepBuffers {
  FlatBuffer<std::uint8_t> data;
  FlatBuffer<std::uint8_t> transposed;
};

// What a thread keeps of its step buffers once a step ends: the output of a
// slice of the largest configuration with room to spare, and on the threads
// of a large machine together less than one unit's scratch.
constexpr std::size_t KEPT_STEP_BUFFER_BYTES = std::size_t{1} << 20;

// A step's hold on its thread's buffers; what they hold beyond the bound
// goes back when the step ends, failing or not.
class ThreadStepBuffers {
 public:
  ThreadStepBuffers() : buffers_(of_this_thread()) {}
  ThreadStepBuffers(const ThreadStepBuffers&) = delete;
  ThreadStepBuffers& operator=(const ThreadStepBuffers&) = delete;
  ~ThreadStepBuffers() {
    trim(buffers_.data);
    trim(buffers_.transposed);
  }
  StepBuffers& buffers() { return buffers_; }

 private:
  static StepBuffers& of_this_thread() {
    thread_local StepBuffers buffers;
    return buffers;
  }
  static void trim(FlatBuffer<std::uint8_t>& buffer) {
    if (buffer.capacity() > KEPT_STEP_BUFFER_BYTES) FlatBuffer<std::uint8_t>().swap(buffer);
  }
  StepBuffers& buffers_;
};

// The output stage of rows (after the dot-product engine or the global adder
// tree), inside the span `span_name`: the vector engine's bytes when the
// bitmap has its stage bit, else the rows as little-endian words where they
// lie; then the transpose engine when the bitmap has its stage bit, and the
// commit.
template <class Buffers>
void output_slice(const char* span_name, std::size_t slice, const OutputRows& rows, VeState& state, RegisterMap& map,
                  std::span<std::uint8_t> slice_bytes, EnableBitmap enable_bitmap, Buffers& buffers) {
  NPU_SPAN(span, trace::Level::Trace, span_name, {"slice_index", slice});
  if (!enable_bitmap.has(EnableBitmap::VECTOR_ENGINE)) {
    transpose_and_commit(slice, map, slice_bytes, enable_bitmap, rows_to_le_bytes(rows), buffers);
    return;
  }
  run_vector_engine(state, map.vector_engine, map.vector_engine_data, rows, buffers.data);
  transpose_and_commit(slice, map, slice_bytes, enable_bitmap, buffers.data, buffers);
}

// The vector operation's output stage: the vector engine over the slice's
// packets, then as for rows.
template <class Buffers>
void vector_operation_slice(std::size_t slice, FetchStream& stream, VeState& state, RegisterMap& map,
                            std::span<std::uint8_t> slice_bytes, EnableBitmap enable_bitmap, Buffers& buffers) {
  NPU_SPAN(span, trace::Level::Trace, "run_vector_operation", {"slice_index", slice});
  run_vector_engine(state, map.vector_engine, map.vector_engine_data, stream, buffers.data);
  transpose_and_commit(slice, map, slice_bytes, enable_bitmap, buffers.data, buffers);
}

// `data` through the transpose engine when the bitmap has its stage bit, into
// the commit sequencer.
template <class Buffers>
void transpose_and_commit(std::size_t slice, const RegisterMap& map, std::span<std::uint8_t> slice_bytes,
                          EnableBitmap enable_bitmap, std::span<const std::uint8_t> data, Buffers& buffers) {
  if (enable_bitmap.has(EnableBitmap::TRANSPOSE_ENGINE)) {
    run_transpose_engine(map.transpose_engine, data, buffers.transposed);
    data = buffers.transposed;
  }
  run_commit_sequencer(map.fetch_unit, map.commit_sequencer, slice_bytes, data, slice);
}

// The global adder tree's rows straight from the fetch unit: the low bytes of
// four values make a word (a trailing part of a word is dropped), and
// `width` words a row, the last possibly shorter.
void bytes_to_rows(FetchStream& stream, std::size_t width, OutputRows& rows) {
  rows.append_rows(stream.value_bound() / 4, width, [&](std::span<std::int32_t> words) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t filled = 0;
    std::size_t count = 0;
    while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) {
      for (const std::int16_t value : *packet) {
        bytes[filled++] = static_cast<std::uint8_t>(value);
        if (filled == 4) {
          words[count++] = static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                                     std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
          filled = 0;
        }
      }
    }
    return count;
  });
}

constexpr std::uint64_t ALL_BYTES = std::numeric_limits<std::uint64_t>::max();

// The most bytes of a slice's data its commit walk takes: a word per
// address of an enabled slice.
std::uint64_t commit_bytes(const CommitSequencer& block, std::size_t slice) {
  try {
    if (!is_slice_enabled(block, slice)) return 0;
  } catch (const FatalError&) {
    // The commit reports it, after the stages before it.
    return ALL_BYTES;
  }
  std::uint64_t words = 1;
  for (const std::uint16_t limit : block.limits) {
    if (limit == 0) return 0;
    words = words > ALL_BYTES / limit ? ALL_BYTES : words * limit;
  }
  const std::uint64_t width = global_config().sram_access_width;
  return width != 0 && words > ALL_BYTES / width ? ALL_BYTES : words * width;
}

// The most bytes of each slice's rows its output stage reads: none without
// the stage, all of them through the vector or the transpose engine, else
// what its commit takes.
std::vector<std::uint64_t> output_bytes_read(EnableBitmap enable_bitmap, std::span<const RegisterMap> maps) {
  std::vector<std::uint64_t> bytes(maps.size(), 0);
  if (!enable_bitmap.has(EnableBitmap::DPE_OUTPUT)) return bytes;
  if (enable_bitmap.has(EnableBitmap::VECTOR_ENGINE) || enable_bitmap.has(EnableBitmap::TRANSPOSE_ENGINE)) {
    std::ranges::fill(bytes, ALL_BYTES);
    return bytes;
  }
  for (std::size_t s = 0; s < maps.size(); ++s) bytes[s] = commit_bytes(maps[s].commit_sequencer, s);
  return bytes;
}

void dpe_slice(std::size_t slice, FetchStream& stream, const DpeState& state, const RegisterMap& map,
               OutputRows& rows) {
  NPU_SPAN(span, trace::Level::Trace, "dpe.execute", {"slice_index", slice});
  rows.clear();
  state.execute(stream, map, rows);
  NPU_TRACE(TENSOR_UNIT_TARGET, "[dpe_out] {}", debug(rows));
  NPU_TRACE(TENSOR_UNIT_TARGET, "[accumulator] {}", accumulators_debug_string(state));
}

template <class Buffers>
void run_transpose_slice(std::size_t slice, FetchStream& stream, const RegisterMap& map,
                         std::span<std::uint8_t> slice_bytes, EnableBitmap enable_bitmap, Buffers& buffers) {
  NPU_SPAN(span, trace::Level::Trace, "run_transpose", {"slice_index", slice});
  stream_bytes(stream, buffers.data);
  std::span<const std::uint8_t> data = buffers.data;
  if (enable_bitmap.has(EnableBitmap::TRANSPOSE_ENGINE)) {
    run_transpose_engine(map.transpose_engine, data, buffers.transposed);
    data = buffers.transposed;
  }
  run_commit_sequencer(map.fetch_unit, map.commit_sequencer, slice_bytes, data, slice);
}

}  // namespace

void TensorUnit::execute(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  const ScratchTrim trim(*this);
  images_touched_ = true;
  SliceFetch fetched(register_maps_, view, operands_);
  const std::span<DpeState> states = dpe_states();
  dpe_outputs_.resize(register_maps_.size());
  for (OutputRows& rows : dpe_outputs_) rows.clear();
  const std::size_t engines = std::min({fetched.size(), states.size(), register_maps_.size(), dpe_outputs_.size()});
  const GlobalAdderTree& adder_tree = at(register_maps_, 0).global_adder_tree;
  if (enable_bitmap.has(EnableBitmap::GLOBAL_ADDER_TREE) && !trace::enabled() && engines == dpe_outputs_.size()) {
    // The engines' rows go into the tree as they pop, most of them held
    // nowhere, and of its results only what the output stage reads is kept;
    // tracing needs every engine's rows as they are.
    run_global_adder_tree(
        adder_tree,
        [&](std::size_t slice, RowSink& rows) {
          FetchStream stream = fetched.stream(slice);
          states[slice].execute(stream, register_maps_[slice], rows);
        },
        output_bytes_read(enable_bitmap, register_maps_), dpe_outputs_, gat_scratch_);
  } else {
    for_each_slice(engines, [&](std::size_t slice) {
      FetchStream stream = fetched.stream(slice);
      dpe_slice(slice, stream, states[slice], register_maps_[slice], dpe_outputs_[slice]);
    });
    if (enable_bitmap.has(EnableBitmap::GLOBAL_ADDER_TREE)) {
      run_global_adder_tree(adder_tree, dpe_outputs_, gat_scratch_);
    }
  }
  if (!enable_bitmap.has(EnableBitmap::DPE_OUTPUT)) return;

  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::span<VeState> ve_states = this->ve_states();
  const std::size_t count = std::min({dpe_outputs_.size(), ve_states.size(), register_maps_.size(), slices.size()});
  for_each_slice(count, [&](std::size_t slice) {
    ThreadStepBuffers held;
    output_slice("vector_engine.execute", slice, dpe_outputs_[slice], ve_states[slice], register_maps_[slice],
                 slices[slice], enable_bitmap, held.buffers());
  });
}

void TensorUnit::run_gat_operation(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  const ScratchTrim trim(*this);
  images_touched_ = true;
  const RegisterMap& first = at(register_maps_, 0);
  const std::uint8_t words_per_packet = first.fetch_unit.words_per_packet;
  if (words_per_packet != 1) {
    fatal("words_per_packet({}) should be 1 to use gat while bypassing dpe", words_per_packet);
  }
  if (first.dot_product_engine.local_adder_tree_depth >= 64) fatal("attempt to shift right with overflow");
  const std::size_t width = std::size_t{global_config().mac_width} >> first.dot_product_engine.local_adder_tree_depth;

  SliceFetch fetched(register_maps_, view, operands_);
  dpe_outputs_.resize(register_maps_.size());
  for (OutputRows& rows : dpe_outputs_) rows.clear();
  for_each_slice(std::min(fetched.size(), dpe_outputs_.size()), [&](std::size_t slice) {
    FetchStream stream = fetched.stream(slice);
    bytes_to_rows(stream, width, dpe_outputs_[slice]);
  });
  run_global_adder_tree(first.global_adder_tree, dpe_outputs_, gat_scratch_);

  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::span<VeState> ve_states = this->ve_states();
  const std::size_t count = std::min({dpe_outputs_.size(), ve_states.size(), register_maps_.size(), slices.size()});
  for_each_slice(count, [&](std::size_t slice) {
    ThreadStepBuffers held;
    output_slice("run_gat_operation", slice, dpe_outputs_[slice], ve_states[slice], register_maps_[slice],
                 slices[slice], enable_bitmap, held.buffers());
  });
}

void TensorUnit::run_vector_operation(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  const ScratchTrim trim(*this);
  images_touched_ = true;
  SliceFetch fetched(register_maps_, view, operands_);
  // Each slice commits as soon as its own stream is read.
  fetched.copy_sources_read_elsewhere(source_copies_);
  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::span<VeState> ve_states = this->ve_states();
  const std::size_t count = std::min({fetched.size(), ve_states.size(), register_maps_.size(), slices.size()});
  for_each_slice(count, [&](std::size_t slice) {
    ThreadStepBuffers held;
    FetchStream stream = fetched.stream(slice);
    vector_operation_slice(slice, stream, ve_states[slice], register_maps_[slice], slices[slice], enable_bitmap,
                           held.buffers());
  });
}

void TensorUnit::run_transpose(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  const ScratchTrim trim(*this);
  SliceFetch fetched(register_maps_, view, operands_);
  // Each slice commits as soon as its own stream is read.
  fetched.copy_sources_read_elsewhere(source_copies_);
  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::size_t count = std::min({fetched.size(), register_maps_.size(), slices.size()});
  for_each_slice(count, [&](std::size_t slice) {
    ThreadStepBuffers held;
    FetchStream stream = fetched.stream(slice);
    run_transpose_slice(slice, stream, register_maps_[slice], slices[slice], enable_bitmap, held.buffers());
  });
}

}  // namespace npu
