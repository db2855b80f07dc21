// The fetch network: which source slices' packets each destination slice
// receives under each topology, and the streams that walk them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tensor/fetch_unit/fetch_unit.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

void add_single(FetchRouting& routing, std::uint32_t source) {
  const std::array<std::uint32_t, 1> sources{source};
  routing.add_destination(sources);
}

void add_empty(FetchRouting& routing) { routing.add_destination({}); }

// The topologies that split the slices into groups of outer_dim0_size need
// whole groups.
void check_whole_groups(std::uint32_t num_sources, std::uint32_t outer_dim0_size) {
  assert_that(outer_dim0_size != 0, "outer_dim0_size != 0");
  assert_that(checked_rem(num_sources, outer_dim0_size) == 0, "num_slices % outer_dim0_size == 0");
}

// Each group of d consecutive slices shares one round robin over its own
// members: every destination of the group sees all of the group's packets.
void route_normal(FetchRouting& routing, std::uint32_t n, std::uint32_t d) {
  check_whole_groups(n, d);
  std::vector<std::uint32_t> group(d);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t first = i / d * d;
    for (std::uint32_t k = 0; k < d; ++k) group[k] = first + k;
    routing.add_destination(group);
  }
}

// Destination i takes the slices congruent to i modulo d, in slice order.
void route_interleaved(FetchRouting& routing, std::uint32_t n, std::uint32_t d) {
  check_whole_groups(n, d);
  std::vector<std::uint32_t> members;
  members.reserve(n / d);
  for (std::uint32_t i = 0; i < n; ++i) {
    members.clear();
    for (std::uint32_t s = i % d; s < n; s += d) members.push_back(s);
    routing.add_destination(members);
  }
}

// The slices seen as a q × d matrix (q = n / d rows of d slices) are read
// out column by column; slices beyond the last whole row feed nobody.
void route_transpose(FetchRouting& routing, std::uint32_t n, std::uint32_t d) {
  assert_that(d != 0, "outer_dim0_size != 0");
  const std::uint32_t q = n / d;
  if (q == 0) return;
  for (std::uint32_t a = 0; a < d; ++a) {
    for (std::uint32_t b = 0; b < q; ++b) add_single(routing, b * d + a);
  }
}

// Destination i snoops on the slices its own mask names; a destination whose
// mask is clear receives nothing, but a network where no destination snoops
// at all is a broken program.
void route_custom(FetchRouting& routing, std::uint32_t n, std::span<const SliceBitmap> custom_masks) {
  if (custom_masks.size() < n) fatal_index_out_of_bounds(custom_masks.size(), custom_masks.size());
  const std::span<const SliceBitmap> masks = custom_masks.first(n);
  assert_that(!std::ranges::all_of(masks, [](const SliceBitmap& mask) { return mask.is_zero(); }),
              "!bitmap_masks.iter().all(|x| x.is_zero())");
  std::vector<std::uint32_t> members;
  members.reserve(n);
  for (const SliceBitmap& mask : masks) {
    if (mask.is_zero()) {
      add_empty(routing);
      continue;
    }
    members.clear();
    for (std::uint32_t s = 0; s < n; ++s) {
      if (mask.is_set(s)) members.push_back(s);
    }
    assert_that(!members.empty(), "!iters.is_empty()");
    routing.add_destination(members);
  }
}

}  // namespace

std::span<const std::uint32_t> FetchRouting::sources(std::size_t destination) const {
  if (destination >= destinations()) fatal_index_out_of_bounds(destinations(), destination);
  const std::size_t begin = bounds_[destination];
  return std::span<const std::uint32_t>(sources_).subspan(begin, bounds_[destination + 1] - begin);
}

void FetchRouting::add_destination(std::span<const std::uint32_t> sources) {
  if (bounds_.empty()) bounds_.push_back(0);
  sources_.insert(sources_.end(), sources.begin(), sources.end());
  bounds_.push_back(sources_.size());
}

FetchRouting route_packets(FetchTopology topology, std::uint16_t outer_dim0_size, std::size_t num_sources,
                           std::span<const SliceBitmap> custom_masks) {
  const std::uint32_t n = convert<std::uint32_t>(num_sources);
  const std::uint32_t d = outer_dim0_size;
  FetchRouting routing;
  switch (topology) {
    case FetchTopology::direct:
      for (std::uint32_t i = 0; i < n; ++i) add_single(routing, i);
      break;
    case FetchTopology::normal: route_normal(routing, n, d); break;
    case FetchTopology::interleaved: route_interleaved(routing, n, d); break;
    case FetchTopology::up:
      for (std::uint32_t i = 0; i < n; ++i) {
        if (std::uint64_t{i} + d < n) {
          add_single(routing, i + d);
        } else {
          add_empty(routing);
        }
      }
      break;
    case FetchTopology::down:
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i < d) {
          add_empty(routing);
        } else {
          add_single(routing, i - d);
        }
      }
      break;
    case FetchTopology::transpose: route_transpose(routing, n, d); break;
    case FetchTopology::custom: route_custom(routing, n, custom_masks); break;
    default: fatal("invalid fetch topology: {}", static_cast<unsigned>(topology));
  }
  return routing;
}

namespace {

void check_sources(std::span<const std::uint32_t> sources, std::size_t count) {
  for (const std::uint32_t source : sources) {
    if (source >= count) fatal_index_out_of_bounds(count, source);
  }
}

}  // namespace

FetchStream::FetchStream(std::span<const PacketList> lists, std::span<const std::uint32_t> sources)
    : ended_(sources.empty()) {
  sources_.reserve(sources.size());
  for (const std::uint32_t source : sources) sources_.push_back(Source{.list = &lists[source]});
}

FetchStream::FetchStream(std::span<const SliceOperand> operands, std::span<const std::uint32_t> sources)
    : ended_(sources.empty()) {
  sources_.reserve(sources.size());
  for (const std::uint32_t source : sources) {
    const SliceOperand& operand = operands[source];
    const std::size_t length = operand.packet_length();
    // Whole packets per chunk, so that no packet straddles two.
    const std::size_t share = STREAM_CHUNK_VALUES / sources.size();
    const std::size_t chunk = std::max(length, share - share % length);
    sources_.push_back(Source{.reader = OperandReader(operand),
                              .packet_length = length,
                              .alternates = sources.size() == 1,
                              .chunk_values = static_cast<std::size_t>(
                                  std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(operand.value_count(), 1)))});
  }
}

bool FetchStream::refill(Source& source) {
  if (source.reader->remaining() == 0) return false;
  if (source.alternates) source.current ^= 1;
  FlatBuffer<std::int16_t>& chunk = source.chunks[source.current];
  if (chunk.size() != source.chunk_values) chunk.resize(source.chunk_values);
  source.begin = 0;
  source.end = source.reader->read(chunk.data(), chunk.size());
  return source.end != 0;
}

void FetchStream::end() {
  ended_ = true;
  // Given back on the thread that read the stream, which made them.
  for (Source& source : sources_) {
    for (FlatBuffer<std::int16_t>& chunk : source.chunks) FlatBuffer<std::int16_t>().swap(chunk);
  }
}

std::optional<std::span<const std::int16_t>> FetchStream::next_run() {
  if (ended_ || sources_.size() != 1) return next();
  Source& source = sources_[0];
  if (source.list != nullptr) {
    ended_ = true;
    const PacketList& list = *source.list;
    if (source.taken >= list.size()) return std::nullopt;
    const std::span<const std::int16_t> values = list.values();
    return values.subspan(static_cast<std::size_t>(list[source.taken].data() - values.data()));
  }
  if (source.begin == source.end && !refill(source)) {
    end();
    return std::nullopt;
  }
  const std::span<const std::int16_t> run(source.chunks[source.current].data() + source.begin,
                                          source.end - source.begin);
  source.begin = source.end;
  return run;
}

std::optional<FetchStream::PacketRun> FetchStream::next_packets() {
  if (!ended_ && sources_.size() == 1) {
    const Source& source = sources_[0];
    const std::size_t length = source.list != nullptr ? source.list->packet_length() : source.packet_length;
    if (length != 0) {
      const std::optional<std::span<const std::int16_t>> run = next_run();
      if (!run) return std::nullopt;
      return PacketRun{*run, length};
    }
  }
  const std::optional<std::span<const std::int16_t>> packet = next();
  if (!packet) return std::nullopt;
  return PacketRun{*packet, packet->size()};
}

std::uint64_t FetchStream::values_left(const Source& source) {
  if (source.list != nullptr) return source.list->values().size();
  return source.reader->remaining() + (source.end - source.begin);
}

std::uint64_t FetchStream::packets_left(const Source& source) {
  if (source.list != nullptr) return source.list->size() - std::min(source.taken, source.list->size());
  const std::uint64_t values = source.reader->remaining() + (source.end - source.begin);
  return (values + source.packet_length - 1) / source.packet_length;
}

std::size_t FetchStream::value_bound() const {
  if (ended_) return 0;
  std::uint64_t bound = 0;
  for (const Source& source : sources_) bound = checked_add(bound, values_left(source));
  return convert<std::size_t>(bound);
}

std::uint64_t FetchStream::packets_left() const {
  if (ended_) return 0;
  // Source t gives its next packet on turn (t - turn_) mod T, then every T
  // turns; the stream ends at the first turn whose source has none left.
  const std::uint64_t turns = sources_.size();
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t t = 0; t < sources_.size(); ++t) {
    const std::uint64_t first = (t + turns - turn_) % turns;
    end = std::min(end, checked_add(first, checked_mul(packets_left(sources_[t]), turns)));
  }
  return end;
}

FetchStreams::FetchStreams(std::span<const SliceOperand> operands, FetchRouting routing)
    : operands_(operands), routing_(std::move(routing)) {
  for (std::size_t destination = 0; destination < routing_.destinations(); ++destination) {
    check_sources(routing_.sources(destination), operands.size());
  }
}

}  // namespace npu
