#pragma once
// The byte-level interface of a PE's SRAM through which instructions and the
// PE's environment read and write it, and the strided sequence transfers of
// the tensor DMA built on top of it. Engine code is written against the
// concept, so it is bound to the store at build time.
//
// Addresses are byte addresses of the PE's data address space: every slice
// has a window of `size_sram_slice_address_space` bytes, of which the first
// `size_actual_sram_slice` exist.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/sequencer.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

// Contract:
// - `read(address, size)` returns exactly `size` bytes or a report; it never
//   changes the memory.
// - `write(address, bytes)` stores all bytes or, with a report, none of them.
// - Both check the whole range before they touch a byte; a range outside the
//   memory is a report or a fatal error, never an access outside it.
template <class M>
concept DataMemory = requires(M& memory, const M& shared, std::uint64_t address, std::uint64_t size,
                              std::span<const std::uint8_t> bytes) {
  { shared.read(address, size) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
  { memory.write(address, bytes) } -> std::same_as<Result<void>>;
};

namespace detail {

inline StridedAddressGenerator<std::int32_t> sequence_addresses(const Sequencer<std::uint32_t>& sequence) {
  return make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                std::int64_t{sequence.indexer.base});
}

// A generated address moved by the caller's base; a negative one is fatal.
inline std::uint64_t sequence_address(std::int64_t generated, std::uint64_t base) {
  return checked_add(static_cast<std::uint64_t>(wrap_generated_address(generated, 0)), base);
}

}  // namespace detail

// The element of `element_size` bytes at every address of the sequence,
// moved by `base`, concatenated in walk order. The first refused read ends
// the transfer with its report.
template <DataMemory M>
Result<std::vector<std::uint8_t>> read_sequence(const M& memory, std::uint64_t base,
                                                const Sequencer<std::uint32_t>& sequence, std::uint64_t element_size) {
  auto addresses = detail::sequence_addresses(sequence);
  const std::uint64_t total = checked_mul(addresses.remaining(), element_size);
  std::vector<std::uint8_t> elements;
  // The limits come from a program's descriptor: reserve no more than the
  // SRAM holds, so a bogus walk fails on its addresses, not on the allocator.
  elements.reserve(std::min(total, global_config().size_actual_sram()));
  while (const std::optional<std::int64_t> generated = addresses.next()) {
    Result<std::vector<std::uint8_t>> element = memory.read(detail::sequence_address(*generated, base), element_size);
    if (!element) return std::unexpected(std::move(element.error()));
    elements.insert(elements.end(), element->begin(), element->end());
  }
  return elements;
}

// Writes `data` cut into pieces of `element_size` bytes (the last one
// shorter when it does not divide the length), one piece at every address of
// the sequence moved by `base`, each an ordinary `write`. The first refused
// write ends the transfer with its report; the pieces before it stay
// written. A sequence with more or fewer addresses than pieces is fatal once
// the shorter side runs out, after the pieces they share are written.
template <DataMemory M>
Result<void> write_sequence(M& memory, std::uint64_t base, const Sequencer<std::uint32_t>& sequence,
                            std::uint64_t element_size, std::span<const std::uint8_t> data) {
  assert_that(element_size != 0, "element_size != 0");
  auto addresses = detail::sequence_addresses(sequence);
  const std::uint64_t address_count = addresses.remaining();
  const std::uint64_t piece_count =
      checked_add(checked_div(std::uint64_t{data.size()}, element_size),
                  std::uint64_t{checked_rem(std::uint64_t{data.size()}, element_size) != 0});
  std::span<const std::uint8_t> rest = data;
  for (;;) {
    const std::optional<std::int64_t> generated = addresses.next();
    if (!generated && rest.empty()) return {};
    if (!generated || rest.empty()) {
      fatal("the address sequence and the data differ in length (addresses: {}, pieces: {})", address_count,
            piece_count);
    }
    const std::size_t piece = static_cast<std::size_t>(std::min(std::uint64_t{rest.size()}, element_size));
    Result<void> written = memory.write(detail::sequence_address(*generated, base), rest.first(piece));
    if (!written) return written;
    rest = rest.subspan(piece);
  }
}

}  // namespace npu
