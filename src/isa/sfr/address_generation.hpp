#pragma once
// Address arithmetic shared by the tensor unit and the control-flow engine:
// where an SRAM address of a PE lies (slice and byte offset), how far a
// region spans, where an element of a slice-interleaved vector lies, and the
// AddressGenerator, the multi-dimensional walk behind every sequencer.
//
// SRAM addresses here count access words of `sram_access_width` bytes. A
// region is given by its first and its last word and covers the same offset
// range in every slice from the first word's slice to the last word's. The
// geometry is read from global_config() on every call; every failure is fatal.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

#include "isa/sfr/sequencer.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

// A place in the PE's SRAM: the slice and the byte offset inside it (or, for
// an interleaved vector, the element offset inside it).
struct SlicePosition {
  std::uint64_t offset;
  std::uint64_t slice;

  bool operator==(const SlicePosition&) const = default;
};

// The rectangle a region covers: the same bytes in each of its slices.
struct RegionExtent {
  std::uint64_t bytes_per_slice;
  std::uint64_t num_slices;

  bool operator==(const RegionExtent&) const = default;
};

// The slice and offset of the word at `address`.
SlicePosition sram_address_to_slice_offset(std::uint32_t address);

// The extent of the region whose first word lies at (begin_slice,
// begin_offset) and whose last word lies at (end_slice, end_offset). The end
// must not lie before the begin in either coordinate, offsets checked first:
// "assertion failed: begin_offset <= end_offset", "assertion failed: begin_index <= end_index".
RegionExtent memory_region_extent(std::uint64_t begin_slice, std::uint64_t begin_offset, std::uint64_t end_slice,
                                  std::uint64_t end_offset);

// The number of slices of the region from word `begin` to word `end`.
std::uint64_t memory_region_num_slices(std::uint32_t begin, std::uint32_t end);

// The bytes of the region from word `begin` to word `end`, over all its slices.
std::uint64_t memory_region_size(std::uint32_t begin, std::uint32_t end);

// Where element `index` of a vector lies that is dealt over the slices in
// chunks of `mac_width` elements, one chunk per slice in turn. The offset
// counts elements.
SlicePosition interleaved_index_to_slice(std::uint64_t index);

// The address reduced into a window of `modulus` entries (Euclidean
// remainder; 0 means no window). A negative result is the fatal error
// "generated address({}) should be positive.".
std::int64_t wrap_generated_address(std::int64_t address, std::int64_t modulus);

// Σ stride[d] × index[d], strides sign-extended, in signed 64-bit arithmetic
// accumulated from 0; an overflow is fatal.
template <std::signed_integral Stride>
constexpr std::int64_t strided_offset_sum(std::span<const std::uint16_t> index, std::span<const Stride> strides) {
  return indexer_offset(strides, index, 0);
}

// Every generator of the hardware walks at most its sequencers' 8 dimensions.
inline constexpr std::size_t MAX_GENERATOR_DIMS = SEQUENCER_DIMS;

// Contract: a value function maps the current index vector (one index per
// dimension, dimension 0 first) to the value of that point. It is called once
// per point, in walk order, and may keep no reference to the index vector.
template <class F>
concept IndexValueFunction = std::copy_constructible<F> && requires(const F& f, std::span<const std::uint16_t> index) {
  {std::invoke(f, index)};
};

// The strided address function: base + Σ stride × index. Strides keep the
// width of the SFR field they come from (8-, 16- or 32-bit).
template <std::signed_integral Stride>
struct StridedAddress {
  std::int64_t base = 0;
  std::array<Stride, MAX_GENERATOR_DIMS> strides{};
  std::size_t dims = 0;

  std::int64_t operator()(std::span<const std::uint16_t> index) const {
    return checked_add(base, strided_offset_sum<Stride>(index, std::span<const Stride>(strides.data(), dims)));
  }
};

// A walk over nested counts that yields one value per point, dimension 0
// fastest: for limits (2, 3) the index vectors are (0,0), (1,0), (0,1),
// (1,1), (0,2), (1,2). A generator without dimensions yields exactly one
// value (that of the empty vector); a limit of 0 anywhere yields nothing.
// The walk keeps its state inline and allocates nothing; it is not
// restarted: a new walk needs a new generator.
template <IndexValueFunction ValueFn>
class AddressGenerator {
 public:
  using value_type = std::invoke_result_t<const ValueFn&, std::span<const std::uint16_t>>;

  // More than MAX_GENERATOR_DIMS limits is a fatal assertion; an overflow of
  // the product of the limits is fatal.
  AddressGenerator(std::span<const std::uint16_t> limits, ValueFn value_function, std::int64_t wrap_modulus = 0)
      : value_function_(std::move(value_function)), wrap_modulus_(wrap_modulus) {
    assert_that(limits.size() <= MAX_GENERATOR_DIMS, "limits.len() <= MAX_GENERATOR_DIMS");
    dims_ = limits.size();
    std::ranges::copy(limits, limits_.begin());
    remaining_ = 1;
    for (const std::uint16_t limit : limits) remaining_ = checked_mul(remaining_, std::uint64_t{limit});
  }

  // The next value, or nothing once all have been produced.
  std::optional<value_type> next() {
    if (remaining_ == 0) return std::nullopt;
    --remaining_;
    if (!started_) {
      started_ = true;
    } else {
      // remaining_ counts the points left, so the outermost dimension never wraps.
      for (std::size_t d = 0; d < dims_; ++d) {
        if (++index_[d] < limits_[d]) break;
        index_[d] = 0;
      }
    }
    return std::invoke(value_function_, std::span<const std::uint16_t>(index_.data(), dims_));
  }

  // The next value reduced into the generator's window (see
  // wrap_generated_address), or nothing once all have been produced.
  std::optional<std::int64_t> wrapped() requires std::same_as<value_type, std::int64_t> {
    std::optional<std::int64_t> address = next();
    if (!address) return std::nullopt;
    return wrap_generated_address(*address, wrap_modulus_);
  }

  // The value of point `point` of the whole walk (counted from 0 in walk
  // order), found without walking there: the point's digits under the
  // limits, dimension 0 fastest. It neither needs nor moves the walk's
  // position. A point at or beyond the walk's count is fatal.
  value_type value_at(std::uint64_t point) const {
    // A limit of 0 leaves the walk without points.
    if (std::ranges::find(limits(), std::uint16_t{0}) != limits().end()) fatal("point {} lies beyond the walk", point);
    std::array<std::uint16_t, MAX_GENERATOR_DIMS> index{};
    std::uint64_t rest = point;
    for (std::size_t d = 0; d < dims_; ++d) {
      index[d] = static_cast<std::uint16_t>(checked_rem(rest, std::uint64_t{limits_[d]}));
      rest = checked_div(rest, std::uint64_t{limits_[d]});
    }
    if (rest != 0) fatal("point {} lies beyond the walk", point);
    return std::invoke(value_function_, std::span<const std::uint16_t>(index.data(), dims_));
  }

  // The values still to be produced.
  std::uint64_t remaining() const { return remaining_; }
  std::span<const std::uint16_t> limits() const { return {limits_.data(), dims_}; }
  std::int64_t wrap_modulus() const { return wrap_modulus_; }
  const ValueFn& value_function() const { return value_function_; }

 private:
  std::array<std::uint16_t, MAX_GENERATOR_DIMS> limits_{};
  std::array<std::uint16_t, MAX_GENERATOR_DIMS> index_{};
  std::size_t dims_ = 0;
  bool started_ = false;
  std::uint64_t remaining_ = 0;
  ValueFn value_function_;
  std::int64_t wrap_modulus_ = 0;
};

template <std::signed_integral Stride>
using StridedAddressGenerator = AddressGenerator<StridedAddress<Stride>>;

// A contiguous list of strides of one of the SFR field widths.
template <class R>
concept StrideList = std::ranges::contiguous_range<R> && std::signed_integral<std::ranges::range_value_t<R>>;

// The generator of base + Σ stride × index over the limits, with the given
// window (0: none). Limits and strides of different lengths are a fatal assertion.
template <StrideList Strides>
StridedAddressGenerator<std::ranges::range_value_t<Strides>> make_address_generator(
    std::span<const std::uint16_t> limits, const Strides& strides, std::int64_t base, std::int64_t wrap_modulus = 0) {
  using Stride = std::ranges::range_value_t<Strides>;
  assert_eq(limits.size(), std::ranges::size(strides));
  assert_that(limits.size() <= MAX_GENERATOR_DIMS, "limits.len() <= MAX_GENERATOR_DIMS");
  StridedAddress<Stride> function{.base = base, .strides = {}, .dims = limits.size()};
  std::ranges::copy(strides, function.strides.begin());
  return StridedAddressGenerator<Stride>(limits, function, wrap_modulus);
}

}  // namespace npu
