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

// Every value of the stream as one byte, its 8-bit two's-complement form; a
// value outside the signed byte range is a broken rule of the program.
std::vector<std::uint8_t> stream_bytes(FetchStream& stream) {
  std::vector<std::uint8_t> bytes;
  while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) {
    for (const std::int16_t value : *packet) {
      if (value < -128 || value > 127) fatal("fetched value {} does not fit in a signed byte", value);
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
  }
  return bytes;
}

void run_transpose_slice(std::size_t slice, FetchStream& stream, const RegisterMap& map,
                         std::span<std::uint8_t> slice_bytes, EnableBitmap enable_bitmap) {
  NPU_SPAN(span, trace::Level::Trace, "run_transpose", {"slice_index", slice});
  std::vector<std::uint8_t> data = stream_bytes(stream);
  if (enable_bitmap.has(EnableBitmap::TRANSPOSE_ENGINE)) data = run_transpose_engine(map.transpose_engine, data);
  run_commit_sequencer(map.fetch_unit, map.commit_sequencer, slice_bytes, data, slice);
}

}  // namespace

void TensorUnit::run_transpose(EnableBitmap enable_bitmap, DataMemoryForTu& view) {
  const std::vector<PacketList> packets = slice_views_for_fetch(register_maps_, view);
  FetchStreams streams = fetch(packets, register_maps_);
  const std::vector<std::span<std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  const std::size_t count = std::min({streams.size(), register_maps_.size(), slices.size()});
  for_each_slice(count, [&](std::size_t slice) {
    run_transpose_slice(slice, streams[slice], register_maps_[slice], slices[slice], enable_bitmap);
  });
}

}  // namespace npu
