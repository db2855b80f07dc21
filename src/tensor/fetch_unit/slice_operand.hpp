#pragma once
// One source slice's operand as the ExecuteTensorUnit paths and the loads
// take it: the walk of a FetchUnit block over the slice's bytes, which makes
// each packet's values when they are taken instead of storing them all. What
// an instruction holds for its operands is then its walks' settings, the
// readers' small chunks, and, for the sources that a commit of the same
// instruction could overwrite before they are read, one copy of the bytes the
// walk can reach: never more than the SRAM, however long the walks.
//
// Making an operand checks its whole walk, word by word in the read's order,
// with the read's fatal errors, storing nothing; the reads that follow make
// the same checks and cannot fail, so a read error is reported before any
// engine runs. While tracing, the check also makes the read's records: one
// "[read slice] #{:08x} +{} {:?}" event per word and one
// "[fetch_packet] each {}B, {:?}" event for the packets, inside the TRACE span
// `fetch_from_sram_slice` (field `slice_index`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "isa/sfr/register_map.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/strided_walk.hpp"
#include "util/debug.hpp"

namespace npu {

namespace detail {
struct OperandWalk;
}  // namespace detail

// Bytes [begin, end) of a slice.
struct ByteExtent {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool operator==(const ByteExtent&) const = default;
};

class SliceOperand {
 public:
  // The walk of `block` over `slice_bytes`, which must outlive the operand
  // (or be replaced by read_from first), checked in full as described above.
  SliceOperand(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes, const FetchUnit& block);
  // An operand not made yet: it takes only remake, a move or its end.
  SliceOperand();
  SliceOperand(SliceOperand&& other) noexcept;
  SliceOperand& operator=(SliceOperand&& other) noexcept;
  ~SliceOperand();

  // The values of the walk: sram_access_width per word.
  std::uint64_t value_count() const;
  // The values of a packet, words_per_packet words; the last packet may be shorter.
  std::size_t packet_length() const;
  // The slice's bytes that the walk may read, within its backed bytes: the
  // span between its lowest and highest word, or all of them when the walk
  // wraps around the slice's address window.
  ByteExtent extent() const;
  // The slice's bytes as given.
  std::span<const std::uint8_t> slice_bytes() const;
  // Made again as the constructor makes it, in the storage of the walk it
  // had, so that an instruction's operands cost no allocation once the
  // storage exists; readers of what it was must be gone. On failure it takes
  // only another remake, a move or its end.
  void remake(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes, const FetchUnit& block);
  // The same without the check of the walk and without trace records, for a
  // block and bytes that remake (of this or another operand) has already
  // accepted: nothing of the walk can fail then.
  void remake_without_check(std::span<const std::uint8_t> slice_bytes, const FetchUnit& block);
  // About how many rounds the check of `block`'s walk takes: one for each
  // stretch of whole words one after another, one for each other word.
  // Never fails, whatever the block holds.
  static std::uint64_t check_rounds(const FetchUnit& block);
  // From now on the values are made from `copy`, which holds the bytes of
  // extent() and must outlive the operand's readers; only before any reader
  // has read.
  void read_from(std::span<const std::uint8_t> copy);

 private:
  friend class OperandReader;
  void make(std::span<const std::uint8_t> slice_bytes, const FetchUnit& block, bool check);
  std::unique_ptr<detail::OperandWalk> walk_;
};

// The packets of an operand as debug_fmt forms a PacketList's: "[[1, -2], [3]]".
void debug_fmt(DebugOut& out, const SliceOperand& operand);

// A reader of an operand's values from the first on. It borrows the operand,
// which must outlive it; copies read on independently.
class OperandReader {
 public:
  explicit OperandReader(const SliceOperand& operand);

  // The values still to come.
  std::uint64_t remaining() const { return walk_.remaining() * width_; }
  // The next values, whole words and at most `capacity` (a multiple of
  // sram_access_width) of them, into `out`; how many were written, fewer
  // than `capacity` only at the end. A long read gives up once its device
  // stops (slice_pool.hpp).
  std::size_t read(std::int16_t* out, std::size_t capacity);

 private:
  const detail::OperandWalk* operand_;
  StridedWalk walk_;
  std::size_t width_;
  SliceWorkStopPoll poll_stop_;
};

}  // namespace npu
