#pragma once
// A tensor store in the hardware's order, piece by piece: for every address
// of the DRAM walk, every network's piece of `size_dram_bulk` bytes, each
// its own DRAM write. A store done as a whole (see gather_limit) takes its
// pieces from the chunks it gathered before the first write; a larger one
// reads each piece's elements out of SRAM just before it writes the piece.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/sequence.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

// What every network of a store shares.
struct StoreShape {
  std::uint64_t element;
  std::uint64_t bulk;
  // The bytes of each network's chunk: what its SRAM walk reads.
  std::uint64_t chunk_size;
  bool whole;
};

// One DRAM write of a store, a piece or a run, from its first address; an
// address that is no DRAM address is refused.
template <TensorDram D>
Result<void> write_dram(D& dram, std::uint64_t address, std::span<const std::span<const std::uint8_t>> parts) {
  Result<DramAddress> checked = into_report(DramAddress::try_from(address));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return dram.write(address, parts);
}

template <TensorDram D>
Result<void> write_dram(D& dram, std::uint64_t address, std::span<const std::uint8_t> bytes) {
  return write_dram(dram, address, std::span<const std::span<const std::uint8_t>>(&bytes, 1));
}

// Bytes [from, from + size) of what reading the walk's elements of
// `element` bytes, moved by `base`, one after the other would give.
template <DataMemory M>
Result<std::vector<std::uint8_t>> walk_bytes(const M& memory, const Sequencer<std::uint32_t>& sequence,
                                             std::uint64_t base, std::uint64_t from, std::uint64_t size,
                                             std::uint64_t element) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  const std::uint64_t end = checked_add(from, size);
  for (std::uint64_t at = from; at < end;) {
    const std::uint64_t offset = checked_rem(at, element);
    const std::int64_t generated = detail::sequence_addresses(sequence).value_at(checked_div(at, element));
    Result<std::vector<std::uint8_t>> read = memory.read(detail::sequence_address(generated, base), element);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::uint64_t count = std::min(element - offset, end - at);
    bytes.insert(bytes.end(), read->begin() + static_cast<std::ptrdiff_t>(offset),
                 read->begin() + static_cast<std::ptrdiff_t>(offset + count));
    at += count;
  }
  return bytes;
}

// The piece order over the networks' chunks `gathered` back to back (a
// whole store), or read out of `sram` piece by piece (a larger one). The
// first failure ends it; the pieces before it stay written.
template <TensorDram D>
Result<void> store_pieces(const StoreTensor& record, const StoreShape& shape, const PeDataMemory& sram,
                          std::span<const std::uint8_t> gathered, D& dram) {
  auto addresses = make_address_generator(std::span<const Limit>(record.write.limits), record.write.indexer.strides,
                                          convert<std::int64_t>(record.write.indexer.base));
  for (std::uint64_t from = 0; const std::optional<std::int64_t> generated = addresses.next(); from += shape.bulk) {
    // A generated address must not be negative (fatal).
    const auto a = static_cast<std::uint64_t>(wrap_generated_address(*generated, 0));
    for (std::uint64_t network = 0; network < record.network; ++network) {
      if (checked_add(from, shape.bulk) > shape.chunk_size) {
        fatal("range end index {} out of range for slice of length {}", from + shape.bulk, shape.chunk_size);
      }
      Result<std::vector<std::uint8_t>> walked;
      std::span<const std::uint8_t> piece;
      if (shape.whole) {
        piece = gathered.subspan(static_cast<std::size_t>(checked_add(checked_mul(network, shape.chunk_size), from)),
                                 static_cast<std::size_t>(shape.bulk));
      } else {
        walked = walk_bytes(sram, record.read, checked_mul(network, record.network_sram_offset), from, shape.bulk,
                            shape.element);
        if (!walked) return std::unexpected(std::move(walked.error()));
        piece = *walked;
      }
      if (Result<void> written =
              write_dram(dram, checked_add(checked_mul(network, record.network_dram_offset), a), piece);
          !written) {
        return written;
      }
    }
  }
  return {};
}

}  // namespace npu
