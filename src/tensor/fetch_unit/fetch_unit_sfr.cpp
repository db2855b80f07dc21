/*
 * Carries fetch settings into the register block and back out: one function fills a block from the
 * parameters, the others rebuild from its raw fields the address walk, the valid-byte walk and the
 * topology. Both walks run over the block's same limits, so their elements pair up word by word.
 * Enumerations lie in the block as plain bytes, so each is range-checked before it is cast back.
 */
#include "tensor/fetch_unit/fetch_unit_sfr.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

// Stops at 0 where the valid bytes run out before the current word: 12 - 16 gives 0, not a huge
// unsigned number.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

FetchUnit fetch_unit_block(const FetchParams& params) {
  const FetchSequencer& fetch = params.sequencer;
  const FetchNetwork& network = params.network;
  const Result<std::uint64_t> packets = npu::fetch_count(fetch.sequencer, network.words_per_packet);
  if (!packets) fatal(packets.error().message());

  FetchUnit block;
  // fetch_count has checked that the count fits the register's 24 bits.
  block.fetch_count = convert<std::uint32_t>(*packets);
  block.words_per_packet = convert<std::uint8_t>(network.words_per_packet);
  block.last_dim = fetch.width_dim;
  block.last_dim_pad = static_cast<std::uint8_t>(fetch.fetch_with_pad);
  block.last_dim_rightmost_valid_count = fetch.rightmost_fetch_valid_count;
  block.num_zero_points = fetch.num_zero_points;
  block.zero_point0 = fetch.first_zero_point;
  block.zero_point1 = fetch.second_zero_point;
  block.base = fetch.sequencer.indexer.base;
  block.outer_dim0_size = network.outer_dim0_size;
  block.topology = static_cast<std::uint8_t>(network.broadcast);
  // A Sequencer always holds all 8 dimensions, as the registers do.
  block.limits = fetch.sequencer.limits;
  block.strides = fetch.sequencer.indexer.strides;
  return block;
}

StridedAddressGenerator<std::int32_t> sequencer(const FetchUnit& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

std::uint32_t ValidBytesPerWord::operator()(std::span<const std::uint16_t> index) const {
  const std::uint16_t last_of_dim = checked_sub<std::uint16_t>(at(limits, last_dim), 1);
  const std::uint16_t i_dim = at(index, last_dim);
  const std::uint16_t i_0 = at(index, 0);
  const bool padded = pad != FetchPad::None;
  bool closes_dim0 = false;
  if (padded) {
    // Evaluated only with padding, so a zero limit of dimension 0 is not refused here without it.
    closes_dim0 = i_0 == checked_sub<std::uint16_t>(limits[0], 1);
    // Tested before the rightmost rule, so the zero word wins even when last_dim has a single
    // position, its first and last at once.
    if (pad == FetchPad::Zero && i_0 == 0 && i_dim == 0) return 0;
  }
  const std::uint64_t width = access_width;
  std::uint64_t valid = width;
  if (i_dim == last_of_dim) {
    // With a width of 8 and a rightmost count of 20, words 0 to 3 of dimension 0 hold 8, 8, 4 and
    // 0 bytes.
    valid = std::min(saturating_sub(rightmost_valid_count, checked_mul(width, std::uint64_t{i_0})), width);
  } else if (padded && std::uint32_t{i_dim} + 1 == last_of_dim && closes_dim0) {
    // With a width of 8, a count of 12 leaves 4 bytes and a count of 8 or less leaves none. If
    // last_dim is 0, this case never applies: the word closing dimension 0 already took the branch
    // above.
    valid = std::min(saturating_sub(rightmost_valid_count, width), width);
  }
  return static_cast<std::uint32_t>(valid);
}

AddressGenerator<ValidBytesPerWord> last_dim_padding(const FetchUnit& block) {
  if (block.last_dim_pad > static_cast<std::uint8_t>(FetchPad::Valid)) {
    fatal("invalid fetch pad: {}", unsigned{block.last_dim_pad});
  }
  const ValidBytesPerWord valid_bytes{
      .access_width = global_config().sram_access_width,
      .last_dim = block.last_dim,
      .rightmost_valid_count = block.last_dim_rightmost_valid_count,
      .pad = static_cast<FetchPad>(block.last_dim_pad),
      .limits = block.limits,
  };
  return AddressGenerator<ValidBytesPerWord>(block.limits, valid_bytes);
}

FetchTopology topology(const FetchUnit& block) {
  if (block.topology > static_cast<std::uint8_t>(FetchTopology::custom)) {
    fatal("invalid fetch topology: {}", unsigned{block.topology});
  }
  return static_cast<FetchTopology>(block.topology);
}

}  // namespace npu
