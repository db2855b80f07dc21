#pragma once
// Sequencers: the walk over up to eight nested dimensions that the fetch
// unit, the global adder tree, the commit sequencer, the dot-product
// indexers and the tensor transfers all share. Each dimension has a limit
// (how many steps) and a stride (how far one step moves); dimension 0 is the
// innermost. The hardware always has all eight: shorter lists from
// instructions and descriptors are padded with limit 1 and stride 0, which
// change neither the count nor the addresses of the walk.

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// The limit of one dimension.
using Limit = std::uint16_t;

// The number of dimensions of every sequencer of the hardware.
inline constexpr std::size_t SEQUENCER_DIMS = 8;

// The number of sequencer dimensions of the configured architecture (8 for
// every one). It reads the configuration, so an invalid architecture id is
// fatal here.
std::size_t sequencer_dims();

// More entries were given than a sequencer has dimensions.
struct InsufficientSequencerEntries {
  std::size_t required;  // the number of entries given

  bool operator==(const InsufficientSequencerEntries&) const = default;
};

// "insufficient sequencer entries: required 9".
void display_fmt(std::string& out, const InsufficientSequencerEntries& error);
// "InsufficientSequencerEntries { required: 9 }".
void debug_fmt(DebugOut& out, const InsufficientSequencerEntries& error);

// A base address and one stride per dimension. Base is std::uint32_t for
// SRAM addresses and std::uint64_t for DRAM addresses.
template <class Base>
struct Indexer {
  Base base{};
  std::array<std::int32_t, SEQUENCER_DIMS> strides{};

  // The strides padded to 8 with 0; more than 8 fail with
  // InsufficientSequencerEntries.
  static Result<Indexer> from_i32(Base base, std::span<const std::int32_t> strides);
  // As from_i32; a stride outside the signed 32-bit range fails with
  // TryFromIntError.
  static Result<Indexer> from_i64(Base base,
                                  std::span<const std::int64_t> strides) requires std::same_as<Base, std::uint32_t>;

  bool operator==(const Indexer&) const = default;
};

// Limits and an indexer with the same base type.
template <class Base>
struct Sequencer {
  std::array<Limit, SEQUENCER_DIMS> limits{1, 1, 1, 1, 1, 1, 1, 1};
  Indexer<Base> indexer;

  // The limits padded to 8 with 1; more than 8 fail with
  // InsufficientSequencerEntries.
  static Result<std::array<Limit, SEQUENCER_DIMS>> limits_from_u16(std::span<const std::uint16_t> limits);

  // The base and every stride must be multiples of `alignment`: "base({}) is
  // not aligned by {}", "strides({}) is not aligned by {}". An alignment
  // beyond the signed 32-bit range fails with TryFromIntError; 0 is fatal.
  Result<void> check_alignment(std::uint64_t alignment) const requires std::same_as<Base, std::uint32_t>;

  bool operator==(const Sequencer&) const = default;
};

// The limits padded to 8 with 1: more than 8 fail with
// InsufficientSequencerEntries, a value above 65535 with "{} is too large for Limit".
Result<std::array<Limit, SEQUENCER_DIMS>> limits_from_u64(std::span<const std::uint64_t> limits);

// The number of points of the walk: 0 for an empty list or when any limit is
// 0, else the product of the limits (an overflow is fatal).
std::uint64_t iteration_count(std::span<const Limit> limits);

// The number of packets of words_per_packet words that the walk fetches:
// "iteration count({}) should be a multiple of words_per_packet({})" and
// "fetch_count({}) should be 24 bit integer" (the hardware register has 24
// bits). words_per_packet 0 is fatal.
template <class Base>
Result<std::uint64_t> fetch_count(const Sequencer<Base>& sequencer, std::uint64_t words_per_packet);

// `start` multiplied by every limit; an overflow is fatal.
std::uint64_t limits_product(std::span<const Limit> limits, std::uint64_t start);

// start + Σ stride[i] × index[i] over the dimensions present in both lists,
// accumulated from `start` in signed 64-bit arithmetic; an overflow is fatal.
template <std::signed_integral Stride>
constexpr std::int64_t indexer_offset(std::span<const Stride> strides, std::span<const std::uint16_t> index,
                                      std::int64_t start) {
  const std::size_t dims = strides.size() < index.size() ? strides.size() : index.size();
  std::int64_t offset = start;
  for (std::size_t d = 0; d < dims; ++d) {
    offset = checked_add(offset, checked_mul(static_cast<std::int64_t>(strides[d]), std::int64_t{index[d]}));
  }
  return offset;
}

// The working form of a walk built from a tensor shape, before it is narrowed
// into the hardware's 8 dimensions: innermost dimension first, limits and
// strides of equal length.
struct ShapeSequencer {
  std::int64_t base = 0;
  std::vector<std::uint64_t> limits;
  std::vector<std::int64_t> strides;

  // The walk over a shape given outermost dimension first, whose innermost
  // dimension counts bytes of `access_width`-byte words. A zero dimension
  // makes the next outer one repeat its data (stride 0).
  static Result<ShapeSequencer> from_shape(std::span<const std::uint64_t> shape, std::uint64_t access_width);
  // As from_shape over the absolute values; a negative dimension is walked
  // backwards.
  static Result<ShapeSequencer> from_signed_shape(std::span<const std::int64_t> shape, std::uint64_t access_width);

  // The same walk with dimension `dim` (counted outermost first, as in the
  // shape) walked from its last element backwards.
  Result<ShapeSequencer> flip(std::size_t dim) const;

  // The hardware sequencer of the walk, its base moved by `offset`; the base
  // must fit 32 bits.
  Result<Sequencer<std::uint32_t>> to_sequencer(std::int64_t offset) const;

  bool operator==(const ShapeSequencer&) const = default;
};

// Text forms: every line is a line feed, 2·level blanks, a label and a value;
// a list is each element followed by ", ".
//     iter: 4, 2, 1, 1, 1, 1, 1, 1,
//     indexer:
//       base: 0
//       strides: 64, -64, 0, 0, 0, 0, 0, 0,
template <class Base>
void print(std::string& out, const Indexer<Base>& indexer, unsigned level);
template <class Base>
void print(std::string& out, const Sequencer<Base>& sequencer, unsigned level);

namespace detail {
// A line feed and 2·level blanks: the start of every labelled line of a text form.
void start_line(std::string& out, unsigned level);
// Each element in decimal followed by ", ".
template <class T>
void append_list(std::string& out, std::span<const T> values) {
  for (const T& value : values) fmt::format_to(std::back_inserter(out), "{}, ", value);
}
}  // namespace detail

extern template struct Indexer<std::uint32_t>;
extern template struct Indexer<std::uint64_t>;
extern template struct Sequencer<std::uint32_t>;
extern template struct Sequencer<std::uint64_t>;

}  // namespace npu
