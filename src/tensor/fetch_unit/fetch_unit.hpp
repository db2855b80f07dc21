#pragma once
// The fetch unit: reads the operands of a tensor instruction from every SRAM
// slice of a PE and routes them to the slices' datapaths.
//
// Two stages. Each source slice walks its own bytes along the address
// sequence of a FetchUnit SFR block, reading one SRAM word per address,
// widening its bytes to signed 16-bit values minus a zero point and
// zero-filling the word's invalid part, and groups the words into packets.
// Then a topology routes the source slices' packets to the destination
// slices, each destination receiving a stream that takes packets from one or
// more sources in turn.
//
// The loads read every slice with one block (LoadFetch), the
// ExecuteTensorUnit paths each slice with its own (SliceFetch, or
// slice_operands and fetch); both route lazily: a stream makes its packets
// from the source operands as they are taken, so nothing holds the whole of a
// walk's values.
//
// Every violated limit is fatal; nothing is written, so nothing needs repair.
// While tracing is off the per-slice checks run on the slice pool, or on the
// calling thread when they are short (they are pure reads, so results do not
// depend on it); while it is on they run on the calling thread in slice
// order, so their trace records keep the caller's span context.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/fetch_unit/packet_list.hpp"
#include "tensor/fetch_unit/slice_operand.hpp"
#include "tensor/flat_buffer.hpp"
#include "util/checked.hpp"

namespace npu {

// ---- Per-slice read (SliceOperand, slice_operand.hpp) ----

// The bytes of the word at `address` that carry data: at most `valid_count`,
// fewer where the slice's backed bytes end (none at or beyond the end).
// Fatal: a valid count above sram_access_width, a slice length that is not
// whole words, an address that is not word-aligned.
std::span<const std::uint8_t> check_sram_access(std::span<const std::uint8_t> slice_bytes, std::uint64_t address,
                                                std::uint32_t valid_count);

// ---- Routing ----

// Which source lists each destination takes its packets from, in turn.
// Destination i reads sources [begin(i), end(i)); none means an empty stream.
class FetchRouting {
 public:
  std::size_t destinations() const { return bounds_.empty() ? 0 : bounds_.size() - 1; }
  std::span<const std::uint32_t> sources(std::size_t destination) const;

  // Adds the next destination with these sources.
  void add_destination(std::span<const std::uint32_t> sources);

  bool operator==(const FetchRouting&) const = default;

 private:
  std::vector<std::uint32_t> sources_;
  std::vector<std::size_t> bounds_;  // destinations() + 1 entries, or none
};

// The routing of `num_sources` packet lists by `topology` with group size,
// stride or shift `outer_dim0_size`; `custom_masks` holds destination i's
// source mask at i (read only for the custom topology, which needs one per
// source; fewer is fatal). The topology's checks are made here, fatally.
FetchRouting route_packets(FetchTopology topology, std::uint16_t outer_dim0_size, std::size_t num_sources,
                           std::span<const SliceBitmap> custom_masks);

// One destination's packets: a round robin over its sources (packet 0 of
// each in turn, then packet 1 of each, ...) that ends for good at the first
// turn whose source has no packet left. A source is an operand whose values
// the stream makes a chunk at a time (at most STREAM_CHUNK_VALUES in all, or
// one packet per source when that is more), or a stored packet list, which
// is how an engine is fed values that no read of the SRAM makes.
// A stream borrows its lists or operands and its sources, which must outlive
// it; it is consumed once, and a copy reads on independently.
//
// Contract: a packet taken stays valid while one more is taken after it
// (the vector engine pairs two packets); an operand's packets go when the
// stream makes its next chunk, and all of them when the stream ends.
class FetchStream {
 public:
  // The values one stream makes at a time; the readers' chunks are what an
  // instruction holds for its operands beside their copies.
  static constexpr std::size_t STREAM_CHUNK_VALUES = 4096;

  FetchStream() = default;
  FetchStream(std::span<const PacketList> lists, std::span<const std::uint32_t> sources);
  FetchStream(std::span<const SliceOperand> operands, std::span<const std::uint32_t> sources);

  // The next packet, or nothing once the stream has ended.
  std::optional<std::span<const std::int16_t>> next() {
    if (ended_) return std::nullopt;
    const std::optional<std::span<const std::int16_t>> packet = take(sources_[turn_]);
    if (!packet) {
      end();
      return std::nullopt;
    }
    if (++turn_ == sources_.size()) turn_ = 0;
    return packet;
  }

  // The next values in order, as many at once as lie together: with a
  // single source, every packet still to come of a list, or of an operand's
  // chunk; with several, the next packet. Nothing once the stream has ended.
  std::optional<std::span<const std::int16_t>> next_run();

  // Values that lie together, cut into packets of `packet_length` values,
  // the last possibly shorter.
  struct PacketRun {
    std::span<const std::int16_t> values;
    std::size_t packet_length = 0;
  };
  // The next run as next_run gives it, with the length of its packets; from
  // a single list built packet by packet, or from several sources, the next
  // packet. Nothing once the stream has ended.
  std::optional<PacketRun> next_packets();

  // At most this many values are still to come: what the sources hold.
  std::size_t value_bound() const;
  // The packets still to come.
  std::uint64_t packets_left() const;

 private:
  struct Source {
    const PacketList* list = nullptr;
    std::optional<OperandReader> reader{};
    std::size_t packet_length = 0;
    // Two chunks alternate when the stream has a single source, so that its
    // last packet outlives the next chunk; with several, the packet taken
    // before a source's next chunk comes from another source.
    bool alternates = false;
    std::size_t chunk_values = 0;
    std::array<FlatBuffer<std::int16_t>, 2> chunks{};
    std::size_t current = 0;
    // The untaken values of the current chunk.
    std::size_t begin = 0;
    std::size_t end = 0;
    // The packets of a list taken so far.
    std::size_t taken = 0;
  };

  std::optional<std::span<const std::int16_t>> take(Source& source) {
    if (source.list != nullptr) {
      if (source.taken >= source.list->size()) return std::nullopt;
      return (*source.list)[source.taken++];
    }
    if (source.begin == source.end && !refill(source)) return std::nullopt;
    const std::size_t length = std::min(source.packet_length, source.end - source.begin);
    const std::span<const std::int16_t> packet(source.chunks[source.current].data() + source.begin, length);
    source.begin += length;
    return packet;
  }
  // Makes the source's next chunk; false at the end of its operand.
  static bool refill(Source& source);
  // Ends the stream for good and gives its chunks back.
  void end();
  // The values and packets that `source` still holds.
  static std::uint64_t values_left(const Source& source);
  static std::uint64_t packets_left(const Source& source);

  std::vector<Source> sources_;
  // The source whose turn it is.
  std::size_t turn_ = 0;
  bool ended_ = true;
};

// The destinations' streams over operands that the caller keeps alive (and
// unchanged) while the streams are read. Every destination's sources are
// checked when this is made; each stream is made when it is asked for, on the
// thread that reads it, which then holds all its memory.
class FetchStreams {
 public:
  FetchStreams(std::span<const SliceOperand> operands, FetchRouting routing);
  FetchStreams(FetchStreams&&) = default;
  FetchStreams& operator=(FetchStreams&&) = default;

  std::size_t size() const { return routing_.destinations(); }
  // A fresh stream of the destination's packets, over the operands; a
  // destination at or beyond size() is fatal.
  FetchStream stream(std::size_t destination) const { return FetchStream(operands_, routing_.sources(destination)); }
  const FetchRouting& routing() const { return routing_; }

 private:
  std::span<const SliceOperand> operands_;
  FetchRouting routing_;
};

// ---- Entry forms ----

// The loads: every slice of the view read with the block programmed from
// `params` (walks checked when this is made), routed by its topology (custom
// masks from the block) into one stream per destination, readable while the
// fetch lives.
class LoadFetch {
 public:
  LoadFetch(const FetchParams& params, const DataMemoryForTu& view);
  LoadFetch(const LoadFetch&) = delete;
  LoadFetch& operator=(const LoadFetch&) = delete;

  std::size_t destinations() const { return streams_.size(); }
  // A fresh reader of the destination's stream; one at or beyond
  // destinations() is fatal.
  FetchStream stream(std::size_t destination) const { return streams_.stream(destination); }

 private:
  LoadFetch(const FetchUnit& block, const DataMemoryForTu& view);

  std::vector<SliceOperand> sources_;
  FetchStreams streams_;  // read sources_ in place
};

// The ExecuteTensorUnit paths: slice i of the view read with the FetchUnit
// block of register_maps[i], every slice's walk checked before this returns
// (on the pool, or while tracing in slice order on the calling thread); a
// slice without a map is fatal.
std::vector<SliceOperand> slice_operands(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view);

// The lazy streams over `operands`, routed by the topology and
// outer_dim0_size of slice 0's FetchUnit block and, for custom, each
// destination's own block's mask. No maps is fatal.
FetchStreams fetch(std::span<const SliceOperand> operands, std::span<const RegisterMap> register_maps);

// The fetch of an ExecuteTensorUnit instruction as slice_operands and fetch
// make it, over operands that a unit keeps from one instruction to the next
// (slice_operand.hpp, remake), with the same failures in the same order:
// every slice's walk is checked, and then the routing, when this is made.
// Where every destination reads only its own slice (the direct topology)
// and nothing is traced, the checks keep nothing and a slice's operand is
// made with its stream, by the thread that reads it; the checks then run on
// the calling thread unless they are long enough for the pool.
class SliceFetch {
 public:
  SliceFetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view,
             std::vector<SliceOperand>& operands);
  SliceFetch(const SliceFetch&) = delete;
  SliceFetch& operator=(const SliceFetch&) = delete;

  std::size_t size() const { return streams_.size(); }
  const FetchRouting& routing() const { return streams_.routing(); }
  // A fresh stream of the destination's packets; a destination at or beyond
  // size() is fatal. Streams of different destinations may be made at the
  // same time, but one destination's only by one thread at a time.
  FetchStream stream(std::size_t destination);
  // copy_sources_read_elsewhere over the operands.
  void copy_sources_read_elsewhere(FlatBuffer<std::uint8_t>& copies);

 private:
  FetchStreams checked_streams();

  std::span<const RegisterMap> register_maps_;
  std::vector<std::span<const std::uint8_t>> slices_;
  std::vector<SliceOperand>& operands_;
  // Whether each slice's operand is made with its stream.
  bool made_with_streams_;
  FetchStreams streams_;
};

// For operations whose slices commit while others still read: every operand
// that a destination other than its own slice reads takes its bytes from a
// copy made now, in `copies` (whose storage is reused), so that every read
// sees the SRAM as it was before the first commit. A slice's own commit
// comes after its own reads.
void copy_sources_read_elsewhere(std::span<SliceOperand> operands, const FetchRouting& routing,
                                 FlatBuffer<std::uint8_t>& copies);

}  // namespace npu
