// The per-slice read of the fetch unit: one SRAM word per point of the
// block's walk, widened to signed 16-bit values minus the word's zero point,
// cut into packets; checked in full when the operand is made, then read a
// chunk at a time.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/fetch_unit/fetch_unit_sfr.hpp"
#include "tensor/fetch_unit/slice_operand.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/strided_walk.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim_common::fetch_unit";

// The fetch_count register holds 24 bits.
constexpr std::uint32_t FETCH_COUNT_LIMIT = std::uint32_t{1} << 24;

// The zero point subtracted from the bytes of the word at `index`. With two
// zero points, dimension 1 selects the one of its two planes.
struct ZeroPointOfWord {
  std::uint8_t num_zero_points = 0;
  std::int8_t first = 0;
  std::int8_t second = 0;

  std::int8_t operator()(std::span<const std::uint16_t> index) const {
    switch (num_zero_points) {
      case 0: return 0;
      case 1: return first;
      case 2: {
        const std::uint16_t plane = at(index, 1);
        if (plane == 0) return first;
        if (plane == 1) return second;
        fatal("index_1({}) should be 0 or 1 with two zero points", plane);
      }
      default: fatal("num_zero_points({}) should be <= 2", unsigned{num_zero_points});
    }
  }
};

// The word accesses of one slice. Whether the slice holds whole words is
// decided once; the access of each word still fails in the order of its
// checks. The bytes may come from a copy of a part of the slice that holds
// every byte the accesses reach.
class SliceReader {
 public:
  SliceReader(std::span<const std::uint8_t> bytes, std::uint64_t width)
      : length_(bytes.size()),
        data_(bytes.data()),
        held_(bytes.size()),
        width_(width),
        whole_words_(width != 0 && bytes.size() % width == 0),
        word_mask_(std::has_single_bit(width) ? width - 1 : 0) {}

  // Reads the slice's bytes from `copy`, which holds those from `first` on.
  void read_from(std::span<const std::uint8_t> copy, std::size_t first) {
    data_ = copy.data();
    held_ = copy.size();
    first_ = first;
  }

  std::uint64_t length() const { return length_; }
  // Where the byte at `address` lies; only for a byte that is held.
  const std::uint8_t* bytes_at(std::uint64_t address) const {
    return data_ + static_cast<std::size_t>(address - first_);
  }

  // Whether the slice holds whole words, as every access checks.
  bool whole_words() const { return whole_words_; }
  // Whether a word may start at `address`.
  bool aligned(std::uint64_t address) const {
    return word_mask_ != 0 ? (address & word_mask_) == 0 : width_ != 0 && address % width_ == 0;
  }

  std::span<const std::uint8_t> access(std::uint64_t address, std::uint32_t valid_count) const {
    assert_that(valid_count <= width_, "valid_count <= sram_access_width");
    if (!whole_words_) {
      assert_that(checked_rem(length_, width_) == 0, "slice.len() % sram_access_width == 0");
    }
    const bool aligned = word_mask_ != 0 ? (address & word_mask_) == 0 : checked_rem(address, width_) == 0;
    if (!aligned) {
      fatal("[Debug] address({}) % sram_access_width({}) != 0", address, width_);
    }
    // The address window may reach beyond the backed bytes; what lies there
    // reads as nothing.
    const std::uint64_t start = std::min(address, length_);
    const std::uint64_t count = std::min({std::uint64_t{valid_count}, width_, length_ - start});
    const bool held = start >= first_ && start - first_ <= held_;
    return {held ? bytes_at(start) : data_, static_cast<std::size_t>(count)};
  }

 private:
  std::uint64_t length_;
  const std::uint8_t* data_;
  // The bytes held at data_, and the slice byte that the first of them is.
  std::uint64_t held_;
  std::uint64_t first_ = 0;
  std::uint64_t width_;
  bool whole_words_;
  // width - 1 for a power-of-two width, which makes the alignment test a mask; else 0.
  std::uint64_t word_mask_;
};

// Each byte as a signed 8-bit number minus the zero point.
void widen(std::span<const std::uint8_t> bytes, std::int8_t zero_point, std::int16_t* out) {
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    out[k] = static_cast<std::int16_t>(static_cast<std::int8_t>(bytes[k]) - zero_point);
  }
}
// The same for a run of many words, kept out of the walk's loop: inlined
// there, its loop ran short of registers and reloaded its bounds from the
// stack on every round, which made its speed depend on where the linker
// happened to place it (up to a third slower).
[[gnu::noinline]] void widen_run(const std::uint8_t* __restrict bytes, std::size_t count, std::int8_t zero_point,
                                 std::int16_t* __restrict out) {
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = static_cast<std::int16_t>(static_cast<std::int8_t>(bytes[k]) - zero_point);
  }
}
// The same for a whole word of the width every built-in configuration has,
// which the compiler unrolls.
constexpr std::size_t FULL_WORD = 8;
template <std::size_t N>
void widen(const std::uint8_t* bytes, std::int8_t zero_point, std::int16_t* out) {
  // A local copy: the output may alias the bytes as far as the compiler
  // knows, which would keep it from widening all of them at once.
  std::array<std::int8_t, N> word;
  std::memcpy(word.data(), bytes, N);
  std::array<std::int16_t, N> widened;
  for (std::size_t k = 0; k < N; ++k) widened[k] = static_cast<std::int16_t>(word[k] - zero_point);
  std::memcpy(out, widened.data(), sizeof(widened));
}

// The valid-byte rule of the fetch unit's padding (ValidBytesPerWord) for the
// inner loop: the same counts, with what it checks on every word (a padded
// dimension that exists, limits above 0) settled once before the walk.
class ValidBytes {
 public:
  // Only for a walk with at least one point, whose limits are all above 0.
  explicit ValidBytes(const ValidBytesPerWord& rule)
      : width_(rule.access_width),
        rightmost_(rule.rightmost_valid_count),
        last_dim_(rule.last_dim),
        padded_(rule.pad != FetchPad::None),
        zero_first_(rule.pad == FetchPad::Zero),
        last_of_dim_(static_cast<std::uint32_t>(at(rule.limits, rule.last_dim)) - 1),
        last_of_dim0_(static_cast<std::uint32_t>(rule.limits[0]) - 1) {}

  std::uint32_t operator()(const std::array<std::uint16_t, StridedWalk::DIMS>& index) const {
    const std::uint32_t i_dim = index[last_dim_];
    const std::uint32_t i_0 = index[0];
    if (zero_first_ && i_0 == 0 && i_dim == 0) return 0;
    if (i_dim == last_of_dim_) return left_after(std::uint64_t{width_} * i_0);
    if (padded_ && i_dim + 1 == last_of_dim_ && i_0 == last_of_dim0_) return left_after(width_);
    return width_;
  }

  // How many consecutive words from `index` on, along dimension `moving` (at
  // most `run` of them), certainly hold a whole word of data: the words that
  // the padding rule leaves alone. Conservative: 0 where it is unsure.
  std::uint64_t full_words(const std::array<std::uint16_t, StridedWalk::DIMS>& index, std::size_t moving,
                           std::uint64_t run) const {
    const std::uint32_t start = index[moving];
    const auto up_to = [&](std::uint32_t end) -> std::uint64_t {
      return start < end ? std::min<std::uint64_t>(run, end - start) : 0;
    };
    if (moving != 0 && moving != last_dim_) return (*this)(index) == width_ ? run : 0;
    if (moving == last_dim_) {
      // The padded dimension moves: its last position, and with padding the
      // one before it when dimension 0 closes, are the exceptions.
      const std::uint32_t i_0 = index[0];
      if (zero_first_ && i_0 == 0 && start == 0) return 0;
      if (moving != 0 && padded_ && i_0 == last_of_dim0_) return last_of_dim_ == 0 ? 0 : up_to(last_of_dim_ - 1);
      return up_to(last_of_dim_);
    }
    // Dimension 0 moves under a fixed padded index.
    const std::uint32_t i_dim = index[last_dim_];
    if (i_dim == last_of_dim_) return 0;
    if (zero_first_ && i_dim == 0 && start == 0) return 0;
    if (padded_ && i_dim + 1 == last_of_dim_) return up_to(last_of_dim0_);
    return run;
  }

 private:
  // What remains of the rightmost valid count after `taken` bytes, at most a word.
  std::uint32_t left_after(std::uint64_t taken) const {
    return rightmost_ > taken ? static_cast<std::uint32_t>(std::min<std::uint64_t>(rightmost_ - taken, width_)) : 0;
  }

  std::uint32_t width_;
  std::uint64_t rightmost_;
  std::size_t last_dim_;
  bool padded_;
  bool zero_first_;
  std::uint32_t last_of_dim_;
  std::uint32_t last_of_dim0_;
};

// How a walk over the words is taken: checked only, checked with the read's
// trace records, or read into values.
enum class Pass : std::uint8_t { Check, TracedCheck, Read };

}  // namespace

namespace detail {

// Everything of a slice's walk that stays fixed while its words are read.
struct OperandWalk {
  StridedWalk start;
  SliceReader reader;
  std::span<const std::uint8_t> slice_bytes;
  std::size_t width = 0;
  std::int64_t window = 0;
  std::size_t packet_length = 0;
  // Set only for a walk with at least one word.
  std::optional<ValidBytes> valid_bytes{};
  ZeroPointOfWord zero_point_of;
  bool per_plane = false;
  std::int8_t fixed_zero_point = 0;
  ByteExtent extent{};

  // The words from `walk` on, at most capacity / width of them for a read;
  // the values written. A traced check makes each word's values at `out`.
  template <Pass PASS>
  std::size_t walk_words(StridedWalk& walk, std::int16_t* out, std::size_t capacity,
                         SliceWorkStopPoll& poll_stop) const;
};

template <Pass PASS>
std::size_t OperandWalk::walk_words(StridedWalk& walk, std::int16_t* out, std::size_t capacity,
                                    SliceWorkStopPoll& poll_stop) const {
  const std::uint64_t backed = reader.length();
  std::size_t used = 0;
  while (!walk.done() && (PASS != Pass::Read || used < capacity)) {
    poll_stop();
    // A stretch of whole words one after another inside the backed bytes,
    // under one zero point, is taken in one go while nothing is traced.
    const std::size_t moving = walk.first_moving();
    if (PASS != Pass::TracedCheck && walk.run_stride() == static_cast<std::int64_t>(width) &&
        !(per_plane && moving == 1)) {
      std::uint64_t words = valid_bytes->full_words(walk.index(), moving, walk.run_remaining());
      if (PASS == Pass::Read) words = std::min<std::uint64_t>(words, (capacity - used) / width);
      const std::int64_t first = walk.address();
      if (words > 1 && first >= 0 && reader.whole_words() && reader.aligned(static_cast<std::uint64_t>(first))) {
        const std::uint64_t end = static_cast<std::uint64_t>(first) + words * width;
        if (end <= static_cast<std::uint64_t>(window) && end <= backed) {
          const std::int8_t zero_point = per_plane ? zero_point_of(walk.index()) : fixed_zero_point;
          if constexpr (PASS == Pass::Read) {
            const std::size_t count = static_cast<std::size_t>(words * width);
            widen_run(reader.bytes_at(static_cast<std::uint64_t>(first)), count, zero_point, out + used);
            used += count;
          }
          walk.skip(words);
          continue;
        }
      }
    }

    const std::span<const std::uint16_t> index = walk.index();
    std::int64_t offset = walk.address();
    if (offset < 0 || offset >= window) offset = wrap_generated_address(offset, window);
    const std::uint32_t valid_count = (*valid_bytes)(walk.index());
    const std::int8_t zero_point = per_plane ? zero_point_of(index) : fixed_zero_point;
    const std::span<const std::uint8_t> bytes = reader.access(static_cast<std::uint64_t>(offset), valid_count);
    if constexpr (PASS != Pass::Check) {
      std::int16_t* word = PASS == Pass::Read ? out + used : out;
      if (width == FULL_WORD && bytes.size() == FULL_WORD) {
        widen<FULL_WORD>(bytes.data(), zero_point, word);
      } else {
        widen(bytes, zero_point, word);
        // The invalid part of a word is a plain 0, not -zero_point: it carries
        // no data to shift.
        std::fill(word + bytes.size(), word + width, std::int16_t{0});
      }
      if constexpr (PASS == Pass::Read) {
        used += width;
      } else {
        NPU_TRACE(TRACE_TARGET, "[read slice] #{:08x} +{} {}", offset, valid_count,
                  debug(std::span<const std::int16_t>(word, width)));
      }
    }
    walk.advance();
  }
  return used;
}

}  // namespace detail

namespace {

// The bytes the walk can reach: from its lowest word to the end of its
// highest, unless an address leaves the window and wraps.
ByteExtent reach(const FetchUnit& block, std::size_t width, std::int64_t window, std::uint64_t backed) {
  std::int64_t low = block.base;
  std::int64_t high = block.base;
  for (std::size_t d = 0; d < SEQUENCER_DIMS; ++d) {
    if (block.limits[d] == 0) return {};
    const std::int64_t span = std::int64_t{block.strides[d]} * (std::int64_t{block.limits[d]} - 1);
    (span < 0 ? low : high) += span;
  }
  if (low < 0 || high >= window) return {0, static_cast<std::size_t>(backed)};
  const std::uint64_t begin = std::min<std::uint64_t>(static_cast<std::uint64_t>(low), backed);
  const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(high) + width, backed);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(std::max(begin, end))};
}

}  // namespace

SliceOperand::SliceOperand(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes, const FetchUnit& block) {
  remake(slice_index, slice_bytes, block);
}

void SliceOperand::remake(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes, const FetchUnit& block) {
  NPU_SPAN(span, trace::Level::Trace, "fetch_from_sram_slice", {"slice_index", slice_index});
  make(slice_bytes, block, true);
  NPU_TRACE(TRACE_TARGET, "[fetch_packet] each {}B, {}", std::min<std::uint64_t>(walk_->packet_length, value_count()),
            debug(*this));
}

void SliceOperand::remake_without_check(std::span<const std::uint8_t> slice_bytes, const FetchUnit& block) {
  make(slice_bytes, block, false);
}

void SliceOperand::make(std::span<const std::uint8_t> slice_bytes, const FetchUnit& block, bool check) {
  assert_that(block.fetch_count < FETCH_COUNT_LIMIT, "fetch_count < 1 << 24");

  const Config& config = global_config();
  const std::size_t width = config.sram_access_width;
  const std::int64_t window = config.size_sram_slice_address_space;
  StridedWalk walk(block.limits, block.strides, std::int64_t{block.base});
  const ValidBytesPerWord padding = last_dim_padding(block).value_function();
  detail::OperandWalk made{
      .start = walk,
      .reader = SliceReader(slice_bytes, width),
      .slice_bytes = slice_bytes,
      .width = width,
      .window = window,
      .zero_point_of = {.num_zero_points = block.num_zero_points,
                        .first = block.zero_point0,
                        .second = block.zero_point1},
  };
  if (walk_) {
    *walk_ = made;
  } else {
    walk_ = std::make_unique<detail::OperandWalk>(made);
  }
  detail::OperandWalk& operand = *walk_;
  if (!walk.done()) {
    // The rule's own checks of the padded dimension, made as its first word would make them.
    (void)padding(walk.index());
    operand.valid_bytes.emplace(padding);
  }
  // One zero point for the whole walk, unless dimension 1 picks one of two;
  // an unknown count is refused as its first word would refuse it.
  operand.per_plane = operand.zero_point_of.num_zero_points == 2;
  operand.fixed_zero_point = walk.done() || operand.per_plane ? 0 : operand.zero_point_of(walk.index());

  if (check) {
    SliceWorkStopPoll poll_stop;
    if (trace::enabled()) {
      std::vector<std::int16_t> word(width);
      (void)operand.walk_words<Pass::TracedCheck>(walk, word.data(), 0, poll_stop);
    } else {
      (void)operand.walk_words<Pass::Check>(walk, nullptr, 0, poll_stop);
    }
  }
  NPU_ASSERT(block.words_per_packet != 0);
  operand.packet_length = checked_mul(std::size_t{block.words_per_packet}, width);
  operand.extent = reach(block, width, window, slice_bytes.size());
}

std::uint64_t SliceOperand::check_rounds(const FetchUnit& block) {
  std::uint64_t words = 1;
  for (const std::uint16_t limit : block.limits) {
    if (limit == 0) return 0;
    words = words > std::numeric_limits<std::uint64_t>::max() / limit ? std::numeric_limits<std::uint64_t>::max()
                                                                      : words * limit;
  }
  // The check takes a stretch of whole words one after another in one
  // round; the words of dimension 0 (or the first that moves) are one.
  std::size_t moving = 0;
  while (moving + 1 < SEQUENCER_DIMS && block.limits[moving] == 1) ++moving;
  if (block.strides[moving] == static_cast<std::int32_t>(global_config().sram_access_width)) {
    words /= block.limits[moving];
  }
  return words;
}

SliceOperand::SliceOperand() = default;
SliceOperand::SliceOperand(SliceOperand&& other) noexcept = default;
SliceOperand& SliceOperand::operator=(SliceOperand&& other) noexcept = default;
SliceOperand::~SliceOperand() = default;

std::uint64_t SliceOperand::value_count() const { return walk_->start.remaining() * walk_->width; }

std::size_t SliceOperand::packet_length() const { return walk_->packet_length; }

ByteExtent SliceOperand::extent() const { return walk_->extent; }

std::span<const std::uint8_t> SliceOperand::slice_bytes() const { return walk_->slice_bytes; }

void SliceOperand::read_from(std::span<const std::uint8_t> copy) {
  assert_eq(copy.size(), walk_->extent.size(), "a copy of the operand's extent");
  walk_->reader.read_from(copy, walk_->extent.begin);
}

void debug_fmt(DebugOut& out, const SliceOperand& operand) {
  DebugList packets = out.debug_list();
  OperandReader reader(operand);
  FlatBuffer<std::int16_t> packet(operand.packet_length());
  while (const std::size_t length = reader.read(packet.data(), packet.size())) {
    packets.entry(std::span<const std::int16_t>(packet.data(), length));
  }
  packets.finish();
}

OperandReader::OperandReader(const SliceOperand& operand)
    : operand_(operand.walk_.get()), walk_(operand_->start), width_(operand_->width) {}

std::size_t OperandReader::read(std::int16_t* out, std::size_t capacity) {
  return operand_->walk_words<Pass::Read>(walk_, out, capacity, poll_stop_);
}

std::span<const std::uint8_t> check_sram_access(std::span<const std::uint8_t> slice_bytes, std::uint64_t address,
                                                std::uint32_t valid_count) {
  return SliceReader(slice_bytes, global_config().sram_access_width).access(address, valid_count);
}

}  // namespace npu
