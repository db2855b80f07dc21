// The ExecuteTensorUnit operations of the tensor unit: each slice reads with
// its own FetchUnit block, the packets are routed lazily by slice 0's
// topology, and one step per slice turns its stream into committed data.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/commit_sequencer/commit_sequencer.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"
#include "tensor/transpose_engine/transpose_engine.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

// Every value as one byte, its 8-bit two's-complement form, written from
// `out` on; a value outside the signed byte range is a broken rule of the
// program.
std::uint8_t* narrow_to_bytes(std::span<const std::int16_t> values, std::uint8_t* out) {
  std::int16_t low = 0;
  std::int16_t high = 0;
  for (std::size_t k = 0; k < values.size(); ++k) {
    low = std::min(low, values[k]);
    high = std::max(high, values[k]);
    out[k] = static_cast<std::uint8_t>(values[k]);
  }
  if (low < -128 || high > 127) {
    for (const std::int16_t value : values) {
      if (value < -128 || value > 127) fatal("fetched value {} does not fit in a signed byte", value);
    }
  }
  return out + values.size();
}

void stream_bytes(FetchStream& stream, FlatBuffer<std::uint8_t>& bytes) {
  bytes.resize(stream.value_bound());
  std::uint8_t* out = bytes.data();
  if (const std::optional<std::span<const std::int16_t>> rest = stream.take_contiguous_rest()) {
    out = narrow_to_bytes(*rest, out);
  }
  while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) {
    out = narrow_to_bytes(*packet, out);
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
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

void TensorUnit::run_transpose(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  slice_views_for_fetch(register_maps_, view, fetched_);
  FetchStreams streams = fetch(fetched_, register_maps_);
  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::size_t count = std::min({streams.size(), register_maps_.size(), slices.size()});
  if (slice_buffers_.size() < count) slice_buffers_.resize(count);
  for_each_slice(count, [&](std::size_t slice) {
    run_transpose_slice(slice, streams[slice], register_maps_[slice], slices[slice], enable_bitmap,
                        slice_buffers_[slice]);
  });
}

}  // namespace npu
