#include "isa/sfr/fetch_params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "isa/sfr/tensor_config_text.hpp"
#include "isa/values/int_conversion.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

using detail::print_label;
using detail::print_value;

namespace {

// The hardware's fetch-count register is 24 bits wide.
constexpr std::uint64_t FETCH_COUNT_LIMIT = std::uint64_t{1} << 24;

template <std::integral To, std::integral From>
Result<To> narrow(From value) {
  const std::optional<To> narrowed = try_convert<To>(value);
  if (!narrowed) return fail(TryFromIntError{});
  return *narrowed;
}

// The walk over `size` bytes as whole words of the SRAM word width, forwards
// or from the last word backwards, placed at `source`.
Result<Sequencer<std::uint32_t>> word_walk(std::int64_t source, std::uint64_t size, bool reversed) {
  const std::uint64_t access_width = global_config().sram_access_width;
  const std::uint64_t words = checked_div(size, access_width);
  Result<ShapeSequencer> shape;
  if (reversed) {
    Result<std::int64_t> signed_words = narrow<std::int64_t>(words);
    if (!signed_words) return std::unexpected(std::move(signed_words.error()));
    Result<std::int64_t> signed_width = narrow<std::int64_t>(access_width);
    if (!signed_width) return std::unexpected(std::move(signed_width.error()));
    const std::array<std::int64_t, 2> dims{checked_neg(*signed_words), *signed_width};
    shape = ShapeSequencer::from_signed_shape(dims, access_width);
  } else {
    const std::array<std::uint64_t, 2> dims{words, access_width};
    shape = ShapeSequencer::from_shape(dims, access_width);
  }
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (source < 0) return fail(TryFromIntError{});
  return shape->to_sequencer(source);
}

// A plain word-by-word fetch: no padding, every byte of a word valid, one zero point.
Result<FetchSequencer> plain_fetch(Sequencer<std::uint32_t> sequencer, std::int8_t zero_point) {
  return FetchSequencer::create(std::move(sequencer), 0, FetchPad::None, global_config().sram_access_width, 1,
                                zero_point, 0);
}

}  // namespace

std::string_view name(FetchPad pad) {
  switch (pad) {
    case FetchPad::None: return "None";
    case FetchPad::Zero: return "Zero";
    case FetchPad::Valid: return "Valid";
  }
  fatal("invalid fetch pad: {}", static_cast<unsigned>(pad));
}

void debug_fmt(DebugOut& out, FetchPad pad) { out.write(name(pad)); }

std::string_view name(FetchTopology topology) {
  switch (topology) {
    case FetchTopology::direct: return "direct";
    case FetchTopology::normal: return "normal";
    case FetchTopology::interleaved: return "interleaved";
    case FetchTopology::up: return "up";
    case FetchTopology::down: return "down";
    case FetchTopology::transpose: return "transpose";
    case FetchTopology::custom: return "custom";
  }
  fatal("invalid fetch topology: {}", static_cast<unsigned>(topology));
}

void debug_fmt(DebugOut& out, FetchTopology topology) { out.write(name(topology)); }

Result<FetchSequencer> FetchSequencer::create(Sequencer<std::uint32_t> sequencer, std::uint64_t width_dim,
                                              FetchPad fetch_with_pad, std::uint64_t rightmost_fetch_valid_count,
                                              std::uint64_t num_zero_points, std::int8_t first_zero_point,
                                              std::int8_t second_zero_point) {
  if (Result<void> aligned = sequencer.check_alignment(global_config().sram_access_width); !aligned) {
    return std::unexpected(std::move(aligned.error()));
  }
  Result<std::uint8_t> dim = narrow<std::uint8_t>(width_dim);
  if (!dim) return std::unexpected(std::move(dim.error()));
  Result<std::uint8_t> valid_count = narrow<std::uint8_t>(rightmost_fetch_valid_count);
  if (!valid_count) return std::unexpected(std::move(valid_count.error()));
  Result<std::uint8_t> zero_points = narrow<std::uint8_t>(num_zero_points);
  if (!zero_points) return std::unexpected(std::move(zero_points.error()));
  if (*zero_points > 2) return fail("num zero points should be <= 2");
  return FetchSequencer{
      .sequencer = std::move(sequencer),
      .width_dim = *dim,
      .fetch_with_pad = fetch_with_pad,
      .rightmost_fetch_valid_count = *valid_count,
      .num_zero_points = *zero_points,
      .first_zero_point = first_zero_point,
      .second_zero_point = second_zero_point,
  };
}

Result<void> FetchParams::validate() const {
  Result<std::uint64_t> count = fetch_count(sequencer.sequencer, network.words_per_packet);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count >= FETCH_COUNT_LIMIT) return fail(fmt::format("fetch_count({}) should be 24 bit integer", *count));
  const Config& config = global_config();
  const std::array<std::uint64_t, 6> packet_widths{
      config.mac_width_in_words(),    config.shift_register_width_in_words(), config.fetch_network_width_in_words(),
      config.sfr_io_width_in_words(), config.te_io_width_in_words(),          config.ve_max_access_width_in_words(),
  };
  if (std::find(packet_widths.begin(), packet_widths.end(), network.words_per_packet) == packet_widths.end()) {
    return fail(fmt::format("invalid words_per_packet: {}", network.words_per_packet));
  }
  return {};
}

Result<FetchParams> fetch_params_for_load(std::int64_t source, std::uint64_t size, std::uint64_t outer_dim0_size) {
  const Config& config = global_config();
  const std::uint64_t words_per_packet = config.fetch_network_width_in_words();
  const std::uint64_t packet = checked_mul(std::uint64_t{config.sram_access_width}, words_per_packet);
  Result<Sequencer<std::uint32_t>> walk = word_walk(source, align_up(size, packet), false);
  if (!walk) return std::unexpected(std::move(walk.error()));
  Result<FetchSequencer> sequencer = plain_fetch(std::move(*walk), 0);
  if (!sequencer) return std::unexpected(std::move(sequencer.error()));
  Result<std::uint16_t> outer = narrow<std::uint16_t>(outer_dim0_size);
  if (!outer) return std::unexpected(std::move(outer.error()));
  FetchParams params{
      .sequencer = std::move(*sequencer),
      .network =
          {
              .outer_dim0_size = *outer,
              .words_per_packet = words_per_packet,
              .broadcast = *outer != 1 ? FetchTopology::normal : FetchTopology::direct,
          },
  };
  if (Result<void> valid = params.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return params;
}

Result<FetchSequencer> fetch_params_from_sram(std::int64_t source, std::uint64_t size, std::uint8_t zero_point,
                                              std::uint64_t words_per_packet, bool reversed) {
  const std::uint64_t packet = checked_mul(std::uint64_t{global_config().sram_access_width}, words_per_packet);
  Result<Sequencer<std::uint32_t>> walk = word_walk(source, align_up(size, packet), reversed);
  if (!walk) return std::unexpected(std::move(walk.error()));
  return plain_fetch(std::move(*walk), static_cast<std::int8_t>(zero_point));
}

Result<FetchParams> fetch_params_for_sfr(std::int64_t source, std::uint64_t size, std::uint64_t outer_dim0_size,
                                         std::uint8_t zero_point, std::uint64_t words_per_packet, bool reversed) {
  const Config& config = global_config();
  const std::uint64_t packet = checked_mul(std::uint64_t{config.sram_access_width}, words_per_packet);
  Result<FetchSequencer> sequencer =
      fetch_params_from_sram(source, align_up(size, packet), zero_point, words_per_packet, reversed);
  if (!sequencer) return std::unexpected(std::move(sequencer.error()));
  Result<std::uint16_t> outer = narrow<std::uint16_t>(outer_dim0_size);
  if (!outer) return std::unexpected(std::move(outer.error()));
  FetchParams params{
      .sequencer = std::move(*sequencer),
      .network =
          {
              .outer_dim0_size = *outer,
              .words_per_packet = words_per_packet,
              .broadcast = config.num_slices != outer_dim0_size ? FetchTopology::interleaved : FetchTopology::direct,
          },
  };
  if (Result<void> valid = params.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return params;
}

void print(std::string& out, const FetchParams& params, unsigned level) {
  print_label(out, level, "sequencer: ");
  print(out, params.sequencer, level + 1);
  print_label(out, level, "network: ");
  print(out, params.network, level + 1);
}

void print(std::string& out, const FetchSequencer& sequencer, unsigned level) {
  print_label(out, level, "sequencer: ");
  print(out, sequencer.sequencer, level + 1);
  print_value(out, level, "width_dim: ", sequencer.width_dim);
  print_value(out, level, "fetch_with_pad: ", name(sequencer.fetch_with_pad));
  print_value(out, level, "rightmost_fetch_valid_count: ", sequencer.rightmost_fetch_valid_count);
  print_value(out, level, "num_zero_points: ", sequencer.num_zero_points);
  print_value(out, level, "first_zero_point: ", sequencer.first_zero_point);
  print_value(out, level, "second_zero_point: ", sequencer.second_zero_point);
}

void print(std::string& out, const FetchNetwork& network, unsigned level) {
  print_value(out, level, "outer_dim0_size: ", network.outer_dim0_size);
  print_value(out, level, "words_per_packet: ", network.words_per_packet);
  print_value(out, level, "broadcast: ", name(network.broadcast));
}

}  // namespace npu
