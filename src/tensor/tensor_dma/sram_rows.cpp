/*
 * One slice test decides how a row of a tensor-DMA walk is handled: a row that passes maps to a
 * single range of the store, and one that fails goes through the memory's own read or write for
 * each element. The walk check applies the same test ahead of time, so a caller can learn that no
 * row would need the slow path. Nothing is kept between calls; the position lives in the walk and
 * the pieces.
 */
#include "tensor/tensor_dma/sram_rows.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "util/trace.hpp"

namespace npu {

bool within_one_slice(std::uint64_t address, std::uint64_t size) {
  const Config& config = global_config();
  const std::uint64_t window = config.size_sram_slice_address_space;
  // With a window of 100 bytes of which 80 are backed, 10 bytes from 170 end exactly at 80 and
  // pass; 11 do not.
  return address / window < config.num_slices && address % window + size <= config.size_actual_sram_slice;
}

std::optional<std::span<std::uint8_t>> row_in_store(PeDataMemory& memory, std::uint64_t address, std::uint64_t size) {
  if (!within_one_slice(address, size)) return std::nullopt;
  return memory.store().subspan(static_cast<std::size_t>(PeDataMemory::physical_offset(address)),
                                static_cast<std::size_t>(size));
}

std::optional<std::span<const std::uint8_t>> row_in_store(const PeDataMemory& memory, std::uint64_t address,
                                                          std::uint64_t size) {
  if (!within_one_slice(address, size)) return std::nullopt;
  return memory.store().subspan(static_cast<std::size_t>(PeDataMemory::physical_offset(address)),
                                static_cast<std::size_t>(size));
}

bool rows_in_store(const Sequencer<std::uint32_t>& sequence, std::uint64_t base, std::uint64_t element) {
  RowWalk<std::uint32_t> walk(sequence, base);
  // An empty walk, or one that could leave 64 bits, does not go by rows, so the unchecked sum
  // below cannot wrap.
  if (!walk.by_rows()) return false;
  while (const std::optional<Row> row = walk.next()) {
    if (row->first < 0 || !within_one_slice(static_cast<std::uint64_t>(row->first) + base, row->points * element)) {
      return false;
    }
  }
  return true;
}

Result<void> read_rows(const PeDataMemory& memory, std::uint64_t base, const Sequencer<std::uint32_t>& sequence,
                       std::uint64_t element, std::vector<std::uint8_t>& out) {
  RowWalk<std::uint32_t> walk(sequence, base);
  while (const std::optional<Row> row = walk.next()) {
    const std::uint64_t first = detail::sequence_address(row->first, base);
    if (const auto bytes = row_in_store(memory, first, row->points * element)) {
      out.insert(out.end(), bytes->begin(), bytes->end());
      continue;
    }
    // Reading singly makes a refused read end the transfer at its own element, with the earlier
    // ones already in `out`.
    for (std::uint64_t point = 0; point < row->points; ++point) {
      Result<std::vector<std::uint8_t>> read = memory.read(first + point * element, element);
      if (!read) return std::unexpected(std::move(read.error()));
      out.insert(out.end(), read->begin(), read->end());
    }
  }
  return {};
}

Result<void> write_rows(PeDataMemory& memory, std::uint64_t base, RowWalk<std::uint32_t>& walk, std::uint64_t element,
                        std::span<const std::uint8_t> data) {
  SequencePieces pieces(data, element, walk.count());
  const bool traced = trace::enabled();
  for (;;) {
    const std::optional<Row> row = walk.next();
    if (!row && pieces.empty()) return {};
    if (!row || pieces.empty()) pieces.mismatch();
    const std::uint64_t first = detail::sequence_address(row->first, base);
    // The data may end inside a row: with 5 pieces left for 8 points, 5 are written and the
    // mismatch after them is fatal, as in write_sequence.
    const std::uint64_t taken = std::min(row->points, pieces.left());
    const std::span<const std::uint8_t> bytes = pieces.take(taken);
    // The test takes the bytes in hand, not the full row, since the last piece may be short.
    if (!traced && within_one_slice(first, bytes.size())) {
      if (Result<void> written = memory.write(first, bytes); !written) return written;
    } else {
      SequencePieces elements(bytes, element, taken);
      for (std::uint64_t point = 0; point < taken; ++point) {
        if (Result<void> written = memory.write(first + point * element, elements.take(1)); !written) return written;
      }
    }
    if (taken < row->points) pieces.mismatch();
  }
}

}  // namespace npu
