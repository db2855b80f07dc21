#pragma once
// The checked views through which the fetch unit reads its FetchUnit SFR
// block: the address sequence of a slice's walk, the valid bytes of every
// word it reads, and the topology; and the block that programs the fetch a
// fetch-parameter record describes. Fields not listed here are read as stored.
//
// Each view reads the block and nothing else, besides the hardware
// configuration where stated, and returns a new value, so the slices call them
// concurrently without locks. Every failure is a fatal error: an image field
// out of its range is a broken rule of the program.

#include <array>
#include <cstdint>
#include <span>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"

namespace npu {

// The block that programs the fetch `params` describes: the packet count of
// its walk, its packet width, its padding, zero points, walk and topology; the
// reserved fields and custom_snoop_bitmap_mask stay zero. A walk that
// fetch_count refuses is fatal with that report's message; a packet width of
// 256 or more does not fit its register and is fatal too.
FetchUnit fetch_unit_block(const FetchParams& params);

// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int32_t> sequencer(const FetchUnit& block);

// The number of bytes of one fetched word that carry data, for the word at
// `index` of the fetch unit's walk; W (sram_access_width) unless:
// - with Zero padding, the word at index[0] = 0 and index[last_dim] = 0 is a
//   zero word (0 bytes);
// - at the last position of `last_dim`, the word holds what is left of
//   `rightmost_valid_count` after the index[0] whole words before it, at most W;
// - with padding, at the position before the last, the word that closes
//   dimension 0 holds what is left of it after one word, at most W.
struct ValidBytesPerWord {
  std::uint32_t access_width = 0;  // sram_access_width
  std::uint8_t last_dim = 0;
  std::uint8_t rightmost_valid_count = 0;
  FetchPad pad = FetchPad::None;
  std::array<std::uint16_t, SEQUENCER_DIMS> limits{};

  // last_dim of 8 or more, or a zero limit where the rule needs limit - 1, is fatal.
  std::uint32_t operator()(std::span<const std::uint16_t> index) const;
};

// The valid-byte count of every word of the walk over `limits`, paired
// element by element with sequencer(). last_dim_pad of 3 or more is the
// fatal "invalid fetch pad: {}"; reads sram_access_width.
AddressGenerator<ValidBytesPerWord> last_dim_padding(const FetchUnit& block);

// 7 or more is the fatal "invalid fetch topology: {}".
FetchTopology topology(const FetchUnit& block);

}  // namespace npu
