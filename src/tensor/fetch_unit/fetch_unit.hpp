#pragma once
// The fetch unit: reads the operands of a tensor instruction from every SRAM
// slice of a PE and routes them to the slices' datapaths.
//
// Two stages. Each source slice walks its own bytes along the address
// sequence of a FetchUnit SFR block, reading one SRAM word per address,
// widening its bytes to signed 16-bit values minus a zero point and
// zero-filling the word's invalid part, and groups the words into packets.
// Then a topology routes the source slices' packet lists to the destination
// slices, each destination receiving a stream that takes packets from one or
// more sources in turn.
//
// The loads use run_fetch_unit, which reads every slice with one block and
// copies each destination's packets into a list of its own. The
// ExecuteTensorUnit paths read each slice with its own block
// (slice_views_for_fetch) and route lazily (fetch): a stream walks the source
// lists in place, so a packet routed to several slices is never copied.
//
// Every violated limit is fatal; nothing is written, so nothing needs repair.
// While tracing is off the per-slice reads run on the slice pool (they are
// pure reads, so results do not depend on it); while it is on they run on the
// calling thread in slice order, so their trace records keep the caller's
// span context.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/fetch_unit/packet_list.hpp"
#include "util/checked.hpp"

namespace npu {

// ---- Per-slice read ----

// One slice's packets, read with `block` from the slice's backed bytes:
// inside the TRACE span `fetch_from_sram_slice` (field `slice_index`) one
// "[read slice] #{:08x} +{} {:?}" event per word and one
// "[fetch_packet] each {}B, {:?}" event for the list.
PacketList fetch_from_sram_slice(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes,
                                 const FetchUnit& block);
// The same into `packets`, whose storage is reused.
void fetch_from_sram_slice(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes, const FetchUnit& block,
                           PacketList& packets);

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

// One destination's packets: a round robin over its source lists (packet 0
// of each in turn, then packet 1 of each, ...) that ends for good at the
// first turn whose list has no packet left. A stream borrows the lists and
// its sources, which must outlive it; it is consumed once.
class FetchStream {
 public:
  FetchStream() = default;
  FetchStream(std::span<const PacketList> lists, std::span<const std::uint32_t> sources)
      : lists_(lists), sources_(sources), ended_(sources.empty()) {}

  // The next packet, or nothing once the stream has ended.
  std::optional<std::span<const std::int16_t>> next() {
    if (ended_) return std::nullopt;
    const PacketList& list = lists_[sources_[turn_]];
    if (packet_ >= list.size()) {
      ended_ = true;
      return std::nullopt;
    }
    const std::span<const std::int16_t> packet = list[packet_];
    if (++turn_ == sources_.size()) {
      turn_ = 0;
      ++packet_;
    }
    return packet;
  }

  // With a single source, whose packets are consecutive values of one list:
  // every value still to come, at once, ending the stream. Nothing (and the
  // stream unchanged) with several sources.
  std::optional<std::span<const std::int16_t>> take_contiguous_rest() {
    if (ended_ || sources_.size() != 1) return std::nullopt;
    ended_ = true;
    const PacketList& list = lists_[sources_[0]];
    if (packet_ >= list.size()) return std::span<const std::int16_t>();
    const std::span<const std::int16_t> first = list[packet_];
    const std::span<const std::int16_t> values = list.values();
    return values.subspan(static_cast<std::size_t>(first.data() - values.data()));
  }

  // At most this many values are still to come: what the sources hold.
  std::size_t value_bound() const {
    if (ended_) return 0;
    std::size_t bound = 0;
    for (const std::uint32_t source : sources_) bound += lists_[source].values().size();
    return bound;
  }

 private:
  std::span<const PacketList> lists_;
  std::span<const std::uint32_t> sources_;
  // The source whose turn it is, and the packet it gives then.
  std::size_t turn_ = 0;
  std::size_t packet_ = 0;
  bool ended_ = true;
};

// The destinations' streams over packet lists that the caller keeps alive
// (and unchanged) while the streams are read.
class FetchStreams {
 public:
  FetchStreams(std::span<const PacketList> lists, FetchRouting routing);
  FetchStreams(FetchStreams&&) = default;
  FetchStreams& operator=(FetchStreams&&) = default;

  std::size_t size() const { return streams_.size(); }
  // A destination at or beyond size() is fatal.
  FetchStream& operator[](std::size_t destination) { return at(streams_, destination); }

 private:
  FetchRouting routing_;  // the streams point into it
  std::vector<FetchStream> streams_;
};

// ---- Entry forms ----

// The loads: every slice of the view read with the block programmed from
// `params`, routed by its topology (custom masks from the block), each
// destination's stream copied into a list of its own.
std::vector<PacketList> run_fetch_unit(const FetchParams& params, const DataMemoryForTu& view);

// The ExecuteTensorUnit paths: slice i of the view read with the FetchUnit
// block of register_maps[i]; a slice without a map is fatal.
std::vector<PacketList> slice_views_for_fetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view);
// The same into `packet_lists`, one per slice, whose storage is reused.
void slice_views_for_fetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view,
                           std::vector<PacketList>& packet_lists);

// The lazy streams over `packet_lists`, routed by the topology and
// outer_dim0_size of slice 0's FetchUnit block and, for custom, each
// destination's own block's mask. No maps is fatal.
FetchStreams fetch(std::span<const PacketList> packet_lists, std::span<const RegisterMap> register_maps);

}  // namespace npu
