#pragma once
// Settings of the fetch unit, which reads operands from the SRAM slices in
// packets of SRAM words: a fetch sequencer (where and how to walk a slice's
// memory, with padding and zero points) and a network part (how the packets
// are spread over the slices). The tensor unit builds them for its three
// loads; the fetch-unit register block is filled from them.

#include <cstdint>
#include <string>
#include <string_view>

#include "isa/sfr/sequencer.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// How the last fetched word of the width dimension is padded.
enum class FetchPad : std::uint8_t { None = 0, Zero = 1, Valid = 2 };

std::string_view name(FetchPad pad);
void debug_fmt(DebugOut& out, FetchPad pad);

// How fetched packets travel over the slices. The builders below produce
// only direct, normal and interleaved.
enum class FetchTopology : std::uint8_t {
  direct = 0,
  normal = 1,
  interleaved = 2,
  up = 3,
  down = 4,
  transpose = 5,
  custom = 6,
};

std::string_view name(FetchTopology topology);
void debug_fmt(DebugOut& out, FetchTopology topology);

struct FetchSequencer {
  Sequencer<std::uint32_t> sequencer{};
  std::uint8_t width_dim = 0;
  FetchPad fetch_with_pad = FetchPad::None;
  std::uint8_t rightmost_fetch_valid_count = 0;
  std::uint8_t num_zero_points = 0;
  std::int8_t first_zero_point = 0;
  std::int8_t second_zero_point = 0;

  // The sequencer's base and strides must be multiples of the SRAM word
  // width; the three counts must fit a byte and at most two zero points exist.
  static Result<FetchSequencer> create(Sequencer<std::uint32_t> sequencer, std::uint64_t width_dim,
                                       FetchPad fetch_with_pad, std::uint64_t rightmost_fetch_valid_count,
                                       std::uint64_t num_zero_points, std::int8_t first_zero_point,
                                       std::int8_t second_zero_point);

  bool operator==(const FetchSequencer&) const = default;
};

struct FetchNetwork {
  std::uint16_t outer_dim0_size = 0;
  std::uint64_t words_per_packet = 0;
  FetchTopology broadcast = FetchTopology::direct;

  bool operator==(const FetchNetwork&) const = default;
};

struct FetchParams {
  FetchSequencer sequencer{};
  FetchNetwork network{};

  // The fetch count must fit 24 bits and the packet width must be one the
  // hardware has (one of the configuration's derived widths in words).
  Result<void> validate() const;

  bool operator==(const FetchParams&) const = default;
};

// LoadAccumulator: a forward read of `size` bytes from `source`, rounded up
// to whole fetch-network packets.
Result<FetchParams> fetch_params_for_load(std::int64_t source, std::uint64_t size, std::uint64_t outer_dim0_size);

// LoadSfr and LoadRegisterFile: `size` bytes rounded up to whole packets of
// `words_per_packet` words, walked backwards when `reversed`.
Result<FetchParams> fetch_params_for_sfr(std::int64_t source, std::uint64_t size, std::uint64_t outer_dim0_size,
                                         std::uint8_t zero_point, std::uint64_t words_per_packet, bool reversed);

// The fetch sequencer of fetch_params_for_sfr.
Result<FetchSequencer> fetch_params_from_sram(std::int64_t source, std::uint64_t size, std::uint8_t zero_point,
                                              std::uint64_t words_per_packet, bool reversed);

// Text forms: each labelled line starts with a line feed and two blanks per
// level; nested records follow at the next level.
void print(std::string& out, const FetchParams& params, unsigned level);
void print(std::string& out, const FetchSequencer& sequencer, unsigned level);
void print(std::string& out, const FetchNetwork& network, unsigned level);

}  // namespace npu
