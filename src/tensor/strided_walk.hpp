#pragma once
// The walk of a sequencer SFR block over its 8 limits, dimension 0 fastest,
// for the engines' inner loops: it keeps the current index vector and the
// address base + Σ index_k × stride_k up to date with one addition per step
// instead of recomputing the sum.
//
// With 16-bit limits and 32-bit strides the sum cannot overflow 64 bits
// (8 × 65535 × 2^31 < 2^51), so the incremental address always equals the
// checked sum that the hardware's address generators define.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "util/checked.hpp"

namespace npu {

class StridedWalk {
 public:
  static constexpr std::size_t DIMS = 8;

  // A limit of 0 anywhere leaves nothing to walk; the point count's
  // overflow is fatal.
  StridedWalk(const std::array<std::uint16_t, DIMS>& limits, const std::array<std::int32_t, DIMS>& strides,
              std::int64_t base)
      : limits_(limits), strides_(strides), address_(base) {
    remaining_ = 1;
    for (const std::uint16_t limit : limits) remaining_ = checked_mul(remaining_, std::uint64_t{limit});
    // Dimensions of one point stay at index 0: a step starts at the first that moves.
    while (first_moving_ + 1 < DIMS && limits_[first_moving_] == 1) ++first_moving_;
  }

  // The points not yet visited, the current one included.
  std::uint64_t remaining() const { return remaining_; }
  bool done() const { return remaining_ == 0; }
  std::int64_t address() const { return address_; }
  const std::array<std::uint16_t, DIMS>& index() const { return index_; }

  // The dimension that the next step moves (unless it wraps), and its stride.
  std::size_t first_moving() const { return first_moving_; }
  std::int64_t run_stride() const { return strides_[first_moving_]; }
  // The points from the current one to the end of its run along that
  // dimension, the current one included; at least 1 while !done().
  std::uint64_t run_remaining() const {
    return std::min<std::uint64_t>(remaining_, limits_[first_moving_] - index_[first_moving_]);
  }

  // Moves past `count` points of the current run (at most run_remaining()).
  void skip(std::uint64_t count) {
    if (count == 0) return;
    const std::uint64_t within = count - 1;
    index_[first_moving_] = static_cast<std::uint16_t>(index_[first_moving_] + within);
    address_ += static_cast<std::int64_t>(within) * strides_[first_moving_];
    remaining_ -= within;
    advance();
  }

  // Moves to the next point; only while !done().
  void advance() {
    if (--remaining_ == 0) return;
    for (std::size_t d = first_moving_; d < DIMS; ++d) {
      if (++index_[d] < limits_[d]) {
        address_ += strides_[d];
        return;
      }
      address_ -= std::int64_t{limits_[d] - 1} * strides_[d];
      index_[d] = 0;
    }
  }

 private:
  std::array<std::uint16_t, DIMS> limits_;
  std::array<std::int32_t, DIMS> strides_;
  std::array<std::uint16_t, DIMS> index_{};
  std::int64_t address_;
  std::uint64_t remaining_;
  std::size_t first_moving_ = 0;
};

}  // namespace npu
