/*
 * Turns lists and shapes into the limits, base and strides of a sequencer, then checks, counts and
 * prints the result. Plain lists are padded to SEQUENCER_DIMS entries and narrowed to the hardware
 * types. A shape first becomes a ShapeSequencer in 64-bit numbers, where flip can reverse
 * dimensions, and to_sequencer narrows it last, through the same list helpers. Shapes are given
 * outermost dimension first, but limits and strides are kept innermost first. Values that do not
 * fit are reported to the caller as failed Results.
 */
#include "isa/sfr/sequencer.hpp"

#include <algorithm>
#include <utility>

#include "config/config.hpp"
#include "isa/values/int_conversion.hpp"
#include "util/collect.hpp"

namespace npu {

std::size_t sequencer_dims() {
  // Every architecture has eight; asking still validates the configured one.
  static_cast<void>(global_config().architecture());
  return SEQUENCER_DIMS;
}

void display_fmt(std::string& out, const InsufficientSequencerEntries& error) {
  fmt::format_to(std::back_inserter(out), "insufficient sequencer entries: required {}", error.required);
}

void debug_fmt(DebugOut& out, const InsufficientSequencerEntries& error) {
  out.debug_struct("InsufficientSequencerEntries").field("required", error.required).finish();
}

namespace {

// The given values over a list of sequencer_dims() fillers.
template <class T>
Result<std::vector<T>> pad_entries(std::span<const T> values, T filler) {
  // The values keep their places and the fillers follow them: {4, 3} with filler 1 becomes {4, 3,
  // 1, 1, 1, 1, 1, 1}. Nine values fail with required 9; nothing is cut off.
  const std::size_t dims = sequencer_dims();
  if (values.size() > dims) return fail(InsufficientSequencerEntries{values.size()});
  std::vector<T> padded(dims, filler);
  std::ranges::copy(values, padded.begin());
  return padded;
}

template <class T>
Result<std::array<Limit, SEQUENCER_DIMS>> limits_from(std::span<const T> values) {
  // The filler is 1 because an unused dimension must leave the product of the limits, and so the
  // iteration count, unchanged.
  Result<std::vector<T>> padded = pad_entries(values, T{1});
  if (!padded) return std::unexpected(std::move(padded.error()));
  std::array<Limit, SEQUENCER_DIMS> limits{};
  for (std::size_t d = 0; d < SEQUENCER_DIMS; ++d) {
    const T value = (*padded)[d];
    // Conversion stops at the first value that does not fit, and the message names that value.
    const std::optional<Limit> limit = try_convert<Limit>(value);
    if (!limit) return fail(fmt::format("{} is too large for Limit", value));
    limits[d] = *limit;
  }
  return limits;
}

template <class Base, class Stride>
Result<Indexer<Base>> indexer_from(Base base, std::span<const Stride> strides) {
  // A filler stride of 0 never moves the address, and as a multiple of every alignment it cannot
  // make check_alignment fail.
  Result<std::vector<Stride>> padded = pad_entries(strides, Stride{0});
  if (!padded) return std::unexpected(std::move(padded.error()));
  bool out_of_range = false;
  // Widening to 64 bits first lets 32-bit and 64-bit strides share one range check. The result may
  // be used only after out_of_range has been tested.
  const std::vector<std::int32_t> narrowed =
      collect_i32_checked(std::vector<std::int64_t>(padded->begin(), padded->end()), out_of_range);
  if (out_of_range) return fail(TryFromIntError{});
  Indexer<Base> indexer{.base = base, .strides = {}};
  std::ranges::copy(narrowed, indexer.strides.begin());
  return indexer;
}

}  // namespace

template <class Base>
Result<Indexer<Base>> Indexer<Base>::from_i32(Base base, std::span<const std::int32_t> strides) {
  return indexer_from(base, strides);
}

template <class Base>
Result<Indexer<Base>> Indexer<Base>::from_i64(
    Base base, std::span<const std::int64_t> strides) requires std::same_as<Base, std::uint32_t> {
  return indexer_from(base, strides);
}

template <class Base>
Result<std::array<Limit, SEQUENCER_DIMS>> Sequencer<Base>::limits_from_u16(std::span<const std::uint16_t> limits) {
  return limits_from(limits);
}

Result<std::array<Limit, SEQUENCER_DIMS>> limits_from_u64(std::span<const std::uint64_t> limits) {
  return limits_from(limits);
}

template <class Base>
Result<void> Sequencer<Base>::check_alignment(
    std::uint64_t alignment) const requires std::same_as<Base, std::uint32_t> {
  // The alignment is converted twice, to match the unsigned base and the signed strides. The base
  // is tested first, so it is the one reported when both are misaligned.
  const std::optional<std::uint32_t> unsigned_alignment = try_convert<std::uint32_t>(alignment);
  if (!unsigned_alignment) return fail(TryFromIntError{});
  if (checked_rem(indexer.base, *unsigned_alignment) != 0) {
    return fail(fmt::format("base({}) is not aligned by {}", indexer.base, alignment));
  }
  // An alignment from 2^31 to 2^32 - 1 passes the unsigned conversion but fails here, even if the
  // base is a multiple of it.
  const std::optional<std::int32_t> signed_alignment = try_convert<std::int32_t>(alignment);
  if (!signed_alignment) return fail(TryFromIntError{});
  // Negative strides, as flip makes them, pass too: -64 leaves remainder 0 for an alignment of 32.
  const bool aligned = std::ranges::all_of(
      indexer.strides, [&](std::int32_t stride) { return checked_rem(stride, *signed_alignment) == 0; });
  if (!aligned) return fail(fmt::format("strides({}) is not aligned by {}", debug(indexer.strides), alignment));
  return {};
}

std::uint64_t iteration_count(std::span<const Limit> limits) {
  // Without this test an empty list would count as one iteration, since the product starts at 1.
  if (limits.empty()) return 0;
  return limits_product(limits, 1);
}

// The start value is multiplied in, so an empty list returns start itself.
std::uint64_t limits_product(std::span<const Limit> limits, std::uint64_t start) {
  std::uint64_t product = start;
  for (const Limit limit : limits) product = checked_mul(product, std::uint64_t{limit});
  return product;
}

template <class Base>
Result<std::uint64_t> fetch_count(const Sequencer<Base>& sequencer, std::uint64_t words_per_packet) {
  const std::uint64_t count = iteration_count(sequencer.limits);
  // Packets must come out whole: 64 iterations at 8 words per packet make 8 packets, while 60
  // would leave 4 words over and fail.
  if (checked_rem(count, words_per_packet) != 0) {
    return fail(
        fmt::format("iteration count({}) should be a multiple of words_per_packet({})", count, words_per_packet));
  }
  const std::uint64_t packets = count / words_per_packet;
  // The largest count accepted is 2^24 - 1 = 16777215.
  if (packets >= (std::uint64_t{1} << 24))
    return fail(fmt::format("fetch_count({}) should be 24 bit integer", packets));
  return packets;
}

// ---- Shape sequencers ----

namespace {

Result<std::int64_t> to_i64(std::uint64_t value) {
  const std::optional<std::int64_t> converted = try_convert<std::int64_t>(value);
  if (!converted) return fail(TryFromIntError{});
  return *converted;
}

}  // namespace

// Builds a dense walk over the shape in steps of access_width. Shape {2, 3, 32} with width 8 is
// reversed to {32, 3, 2}; the innermost limit becomes 32 / 8 = 4, giving limits {4, 3, 2} and
// strides {8, 32, 96}.
Result<ShapeSequencer> ShapeSequencer::from_shape(std::span<const std::uint64_t> shape, std::uint64_t access_width) {
  if (shape.empty()) return fail("shape should not be empty");
  std::vector<std::uint64_t> limits(shape.rbegin(), shape.rend());
  const std::uint64_t innermost = limits.front();
  if (checked_rem(innermost, access_width) != 0) {
    return fail(fmt::format("inner most dim({}) % access width({}) should be zero", innermost, access_width));
  }
  limits.front() = innermost / access_width;

  // Empty dimensions are noted and then set to 1 before the strides are computed. A 0 left in
  // place would zero the strides beyond it and could later become a divisor.
  std::vector<std::size_t> zero_positions;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (limits[i] == 0) {
      zero_positions.push_back(i);
      limits[i] = 1;
    }
  }

  const std::size_t n = limits.size();
  std::vector<std::int64_t> strides(n);
  Result<std::int64_t> width = to_i64(access_width);
  if (!width) return std::unexpected(std::move(width.error()));
  strides[0] = *width;
  for (std::size_t i = 1; i < n; ++i) {
    Result<std::int64_t> extent = to_i64(limits[i - 1]);
    if (!extent) return std::unexpected(std::move(extent.error()));
    strides[i] = checked_mul(strides[i - 1], *extent);
  }

  // The dimension outside an empty one repeats its data, and its extent no
  // longer counts in the strides beyond it.
  for (const std::size_t i : zero_positions) {
    // Shape {2, 3, 0, 8} with width 8 has limits {1, 1, 3, 2} and strides {8, 8, 8, 24} at this
    // point. The empty dimension is i = 1, so stride 2 becomes 0 and stride 3 becomes 24 / 3 = 8.
    // The division is exact because each stride further out contains this extent as a factor.
    const std::size_t j = i + 1;
    if (j >= n) return fail("the outer-most axis should have a non-zero size");
    strides[j] = 0;
    Result<std::int64_t> extent = to_i64(limits[j]);
    if (!extent) return std::unexpected(std::move(extent.error()));
    for (std::size_t k = j; k < n; ++k) strides[k] = checked_div(strides[k], *extent);
  }
  return ShapeSequencer{.base = 0, .limits = std::move(limits), .strides = std::move(strides)};
}

Result<ShapeSequencer> ShapeSequencer::from_signed_shape(std::span<const std::int64_t> shape,
                                                         std::uint64_t access_width) {
  // The walk is built from the magnitudes alone; the signs are applied afterwards, one flip for
  // each negative dimension.
  std::vector<std::uint64_t> magnitudes;
  magnitudes.reserve(shape.size());
  for (const std::int64_t dim : shape) {
    // Negated in unsigned arithmetic, so the most negative dimension has a magnitude too.
    magnitudes.push_back(dim < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(dim)
                                 : static_cast<std::uint64_t>(dim));
  }
  Result<ShapeSequencer> sequencer = from_shape(magnitudes, access_width);
  // The loop also ends once a flip has failed, so that error is returned and the failed result is
  // not dereferenced.
  for (std::size_t i = 0; sequencer && i < shape.size(); ++i) {
    if (shape[i] < 0) sequencer = sequencer->flip(i);
  }
  return sequencer;
}

// Returns a copy that walks one dimension backwards: the base moves to that dimension's last
// position and its stride changes sign. With limits {4, 3, 2} and strides {8, 32, 96}, flip(1)
// adds 2 * 32 = 64 to the base and makes the stride -32, so the dimension visits 64, 32, 0.
// Flipping it again restores the first walk.
Result<ShapeSequencer> ShapeSequencer::flip(std::size_t dim) const {
  const std::size_t n = limits.size();
  if (dim >= n) return fail("dim should be < sequencer's limits len");
  // dim counts from the outermost dimension, as in the shape, while the lists start with the
  // innermost.
  const std::size_t p = n - 1 - dim;
  Result<std::int64_t> last_index = to_i64(checked_sub(limits[p], std::uint64_t{1}));
  if (!last_index) return std::unexpected(std::move(last_index.error()));
  ShapeSequencer flipped = *this;
  flipped.base = checked_add(base, checked_mul(*last_index, strides[p]));
  flipped.strides[p] = checked_neg(strides[p]);
  return flipped;
}

Result<Sequencer<std::uint32_t>> ShapeSequencer::to_sequencer(std::int64_t offset) const {
  // The two lists are padded separately below, so they must be equally long for each limit to keep
  // its own stride.
  assert_eq(limits.size(), strides.size());
  // The offset is added while the numbers are still signed and 64 bits wide; only the sum has to
  // fit the unsigned 32-bit base.
  const std::int64_t moved_base = checked_add(base, offset);
  Result<std::array<Limit, SEQUENCER_DIMS>> hardware_limits = limits_from_u64(limits);
  if (!hardware_limits) return std::unexpected(std::move(hardware_limits.error()));
  const std::optional<std::uint32_t> hardware_base = try_convert<std::uint32_t>(moved_base);
  if (!hardware_base) return fail(TryFromIntError{});
  Result<Indexer<std::uint32_t>> indexer = Indexer<std::uint32_t>::from_i64(*hardware_base, strides);
  if (!indexer) return std::unexpected(std::move(indexer.error()));
  return Sequencer<std::uint32_t>{.limits = *hardware_limits, .indexer = *indexer};
}

// ---- Text forms ----

namespace detail {

void start_line(std::string& out, unsigned level) {
  out += '\n';
  out.append(2 * std::size_t{level}, ' ');
}

}  // namespace detail

template <class Base>
void print(std::string& out, const Indexer<Base>& indexer, unsigned level) {
  detail::start_line(out, level);
  fmt::format_to(std::back_inserter(out), "base: {}", indexer.base);
  detail::start_line(out, level);
  out += "strides: ";
  detail::append_list<std::int32_t>(out, indexer.strides);
}

template <class Base>
void print(std::string& out, const Sequencer<Base>& sequencer, unsigned level) {
  detail::start_line(out, level);
  out += "iter: ";
  detail::append_list<Limit>(out, sequencer.limits);
  detail::start_line(out, level);
  out += "indexer: ";
  // The nested lines start with their own line feeds, so base and strides appear below the label,
  // one level deeper.
  print(out, sequencer.indexer, level + 1);
}

// The template bodies are in this source file, so other sources can link only against the bases
// instantiated here. The 64-bit forms leave out from_i64 and check_alignment, whose constraints
// admit only a 32-bit base.
template struct Indexer<std::uint32_t>;
template struct Indexer<std::uint64_t>;
template struct Sequencer<std::uint32_t>;
template struct Sequencer<std::uint64_t>;
template Result<std::uint64_t> fetch_count(const Sequencer<std::uint32_t>&, std::uint64_t);
template Result<std::uint64_t> fetch_count(const Sequencer<std::uint64_t>&, std::uint64_t);
template void print(std::string&, const Indexer<std::uint32_t>&, unsigned);
template void print(std::string&, const Indexer<std::uint64_t>&, unsigned);
template void print(std::string&, const Sequencer<std::uint32_t>&, unsigned);
template void print(std::string&, const Sequencer<std::uint64_t>&, unsigned);

}  // namespace npu
