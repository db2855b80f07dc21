// The per-slice read of the fetch unit: one SRAM word per point of the
// block's walk, widened to signed 16-bit values minus the word's zero point,
// cut into packets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/address_generation.hpp"
#include "isa/sfr_accessors.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim_common::fetch_unit";

// The fetch_count register holds 24 bits.
constexpr std::uint32_t FETCH_COUNT_LIMIT = std::uint32_t{1} << 24;

// The values reserved up front for one slice's read at most. Beyond it the
// buffer grows as the words come in, so that a walk programmed far longer
// than any real operand does not claim its whole size before it has read a
// word.
constexpr std::uint64_t MAX_RESERVED_VALUES = std::uint64_t{1} << 22;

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
// checks.
class SliceReader {
 public:
  SliceReader(std::span<const std::uint8_t> bytes, std::uint64_t width)
      : bytes_(bytes), width_(width), whole_words_(width != 0 && bytes.size() % width == 0) {}

  std::span<const std::uint8_t> access(std::uint64_t address, std::uint32_t valid_count) const {
    assert_that(valid_count <= width_, "valid_count <= sram_access_width");
    if (!whole_words_) {
      assert_that(checked_rem(std::uint64_t{bytes_.size()}, width_) == 0, "slice.len() % sram_access_width == 0");
    }
    if (checked_rem(address, width_) != 0) {
      fatal("[Debug] address({}) % sram_access_width({}) != 0", address, width_);
    }
    // The address window may reach beyond the backed bytes; what lies there
    // reads as nothing.
    const std::uint64_t length = bytes_.size();
    const std::uint64_t start = std::min(address, length);
    const std::uint64_t count = std::min({std::uint64_t{valid_count}, width_, length - start});
    return bytes_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t width_;
  bool whole_words_;
};

// Appends one word of `width` values: the bytes as signed 8-bit numbers
// minus the zero point, then zeros. The zero fill is a plain 0, not
// -zero_point: the invalid part of a word carries no data to shift.
void append_word(std::vector<std::int16_t>& values, std::span<const std::uint8_t> bytes, std::int8_t zero_point,
                 std::size_t width) {
  const std::size_t begin = values.size();
  values.resize(begin + width);
  std::ranges::transform(bytes, values.begin() + static_cast<std::ptrdiff_t>(begin), [zero_point](std::uint8_t byte) {
    return static_cast<std::int16_t>(static_cast<std::int8_t>(byte) - zero_point);
  });
}

}  // namespace

std::span<const std::uint8_t> check_sram_access(std::span<const std::uint8_t> slice_bytes, std::uint64_t address,
                                                std::uint32_t valid_count) {
  return SliceReader(slice_bytes, global_config().sram_access_width).access(address, valid_count);
}

PacketList fetch_from_sram_slice(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes,
                                 const FetchUnit& block) {
  NPU_SPAN(span, trace::Level::Trace, "fetch_from_sram_slice", {"slice_index", slice_index});
  assert_that(block.fetch_count < FETCH_COUNT_LIMIT, "fetch_count < 1 << 24");

  const Config& config = global_config();
  const std::size_t width = config.sram_access_width;
  const std::int64_t window = config.size_sram_slice_address_space;
  // The three walks run over the same limits, so they end together.
  StridedAddressGenerator<std::int32_t> addresses = sequencer(block);
  AddressGenerator<ValidBytesPerWord> valid_counts = last_dim_padding(block);
  AddressGenerator<ZeroPointOfWord> zero_points(block.limits, ZeroPointOfWord{
                                                                  .num_zero_points = block.num_zero_points,
                                                                  .first = block.zero_point0,
                                                                  .second = block.zero_point1,
                                                              });
  const SliceReader reader(slice_bytes, width);
  const bool tracing = trace::enabled();

  std::vector<std::int16_t> values;
  const std::uint64_t planned =
      try_mul(addresses.remaining(), std::uint64_t{width}).value_or(std::numeric_limits<std::uint64_t>::max());
  values.reserve(static_cast<std::size_t>(std::min(planned, MAX_RESERVED_VALUES)));

  while (const std::optional<std::int64_t> address = addresses.next()) {
    const auto offset = static_cast<std::uint64_t>(wrap_generated_address(*address, window));
    const std::uint32_t valid_count = *valid_counts.next();
    const std::int8_t zero_point = *zero_points.next();
    const std::size_t word = values.size();
    append_word(values, reader.access(offset, valid_count), zero_point, width);
    if (tracing) {
      NPU_TRACE(TRACE_TARGET, "[read slice] #{:08x} +{} {}", offset, valid_count,
                debug(std::span<const std::int16_t>(values).subspan(word, width)));
    }
  }

  NPU_ASSERT(block.words_per_packet != 0);
  PacketList packets =
      PacketList::from_values(std::move(values), checked_mul(std::size_t{block.words_per_packet}, width));
  if (tracing) {
    NPU_TRACE(TRACE_TARGET, "[fetch_packet] each {}B, {}", packets.empty() ? 0 : packets[0].size(), debug(packets));
  }
  return packets;
}

}  // namespace npu
