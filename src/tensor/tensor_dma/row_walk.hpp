#pragma once
// The walks of the tensor DMA in rows: the points of a walk's first
// dimension follow each other one element (or one DRAM piece) apart, so a
// row of them moves as one block.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/sequencer.hpp"
#include "util/checked.hpp"

namespace npu {

// The element step of a tensor-DMA sequence: its first stride.
template <class Base>
std::int64_t first_stride(const Sequencer<Base>& sequence) {
  return at(sequence.indexer.strides, 0);
}

// The base of a walk as its address generator takes it.
inline std::int64_t walk_base(const Sequencer<std::uint64_t>& sequence) {
  return convert<std::int64_t>(sequence.indexer.base);
}
inline std::int64_t walk_base(const Sequencer<std::uint32_t>& sequence) { return std::int64_t{sequence.indexer.base}; }

// Consecutive points of a walk's first dimension: the first one's generated
// address and how many there are, each one step (the first stride) on.
struct Row {
  std::int64_t first;
  std::uint64_t points;
};

// A tensor-DMA walk in rows of its first dimension, whose stride (checked
// before) is positive. A walk whose arithmetic, moved by `offset`, could
// reach the limits of 64 bits is walked point by point instead, rows of one
// point, so that a broken rule is met exactly where the plain walk meets it;
// a walk by rows meets one only as a negative address, at a row's first
// point.
template <class Base>
class RowWalk {
 public:
  RowWalk(const Sequencer<Base>& sequence, std::uint64_t offset)
      : points_(make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                       walk_base(sequence))),
        count_(points_.remaining()),
        row_points_(sequence.limits[0]) {
    if (!within_reach(sequence, offset)) return;
    rows_.emplace(make_address_generator(std::span<const Limit>(sequence.limits).subspan(1),
                                         std::span<const std::int32_t>(sequence.indexer.strides).subspan(1),
                                         walk_base(sequence)));
  }

  std::optional<Row> next() {
    if (!rows_) {
      const std::optional<std::int64_t> point = points_.next();
      if (!point) return std::nullopt;
      return Row{*point, 1};
    }
    const std::optional<std::int64_t> first = rows_->next();
    if (!first) return std::nullopt;
    return Row{*first, row_points_};
  }

  // The points of the whole walk.
  std::uint64_t count() const { return count_; }
  bool by_rows() const { return rows_.has_value(); }

 private:
  // No sum of the walk's arithmetic, and no address moved by `offset`, can
  // leave 64 bits: every stride times its last index, summed, stays within
  // the room above the base. (Limits and strides keep that sum below 2^50.)
  bool within_reach(const Sequencer<Base>& sequence, std::uint64_t offset) const {
    if (count_ == 0) return false;
    std::uint64_t reach = 0;
    for (std::size_t d = 0; d < SEQUENCER_DIMS; ++d) {
      const std::int64_t stride = sequence.indexer.strides[d];
      reach += static_cast<std::uint64_t>(stride < 0 ? -stride : stride) * (std::uint64_t{sequence.limits[d]} - 1);
    }
    const std::optional<std::uint64_t> top = try_add(static_cast<std::uint64_t>(walk_base(sequence)), reach);
    return top && *top <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           try_add(*top, offset).has_value();
  }

  StridedAddressGenerator<std::int32_t> points_;
  std::optional<StridedAddressGenerator<std::int32_t>> rows_;
  std::uint64_t count_;
  std::uint64_t row_points_;
};

}  // namespace npu
