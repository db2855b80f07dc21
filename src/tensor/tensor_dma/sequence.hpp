#pragma once
// The strided sequence transfers of the tensor DMA, element by element, on
// any data memory: the definition that its faster paths keep to. A
// sequence's addresses are SRAM byte addresses of its walk, moved by the
// caller's base; the bytes are cut into pieces of one element each.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/sequencer.hpp"
#include "tensor/data_memory.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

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

// Bytes cut into pieces of `element` bytes (the last one shorter when it
// does not divide the length) for the addresses of a walk, one piece each,
// taken in order. A walk with more or fewer addresses than pieces is fatal
// once the shorter side runs out.
class SequencePieces {
 public:
  // An element of 0 bytes is fatal.
  SequencePieces(std::span<const std::uint8_t> data, std::uint64_t element, std::uint64_t addresses)
      : rest_(data), element_(element), addresses_(addresses) {
    assert_that(element != 0, "element_size != 0");
    pieces_ = pieces_in(data.size());
  }

  bool empty() const { return rest_.empty(); }
  std::uint64_t left() const { return pieces_in(rest_.size()); }
  // The next `count` pieces (at most those left), as one span.
  std::span<const std::uint8_t> take(std::uint64_t count) {
    const auto size = static_cast<std::size_t>(std::min(std::uint64_t{rest_.size()}, checked_mul(count, element_)));
    const std::span<const std::uint8_t> taken = rest_.first(size);
    rest_ = rest_.subspan(size);
    return taken;
  }
  // The addresses or the pieces have run out before the other side.
  [[noreturn]] void mismatch() const {
    fatal("the address sequence and the data differ in length (addresses: {}, pieces: {})", addresses_, pieces_);
  }

 private:
  std::uint64_t pieces_in(std::uint64_t bytes) const {
    return checked_add(checked_div(bytes, element_), std::uint64_t{checked_rem(bytes, element_) != 0});
  }

  std::span<const std::uint8_t> rest_;
  std::uint64_t element_;
  std::uint64_t addresses_;
  std::uint64_t pieces_ = 0;
};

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

// Writes `data` cut into SequencePieces of `element_size` bytes, one piece
// at every address of the sequence moved by `base`, each an ordinary
// `write`. The first refused write ends the transfer with its report; the
// pieces before it stay written.
template <DataMemory M>
Result<void> write_sequence(M& memory, std::uint64_t base, const Sequencer<std::uint32_t>& sequence,
                            std::uint64_t element_size, std::span<const std::uint8_t> data) {
  auto addresses = detail::sequence_addresses(sequence);
  SequencePieces pieces(data, element_size, addresses.remaining());
  for (;;) {
    const std::optional<std::int64_t> generated = addresses.next();
    if (!generated && pieces.empty()) return {};
    if (!generated || pieces.empty()) pieces.mismatch();
    const std::uint64_t address = detail::sequence_address(*generated, base);
    if (Result<void> written = memory.write(address, pieces.take(1)); !written) return written;
  }
}

}  // namespace npu
