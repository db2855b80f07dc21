#pragma once
// The SRAM side of the tensor DMA by rows: a row of elements that lies in
// the backed part of one slice is one range of the PE's store, moved at
// once; any other row moves element by element, as the sequence transfers
// (sequence.hpp) define it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "isa/sfr/sequencer.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/sequence.hpp"
#include "util/report.hpp"

namespace npu {

// Whether `size` bytes from SRAM address `address` lie in the backed part
// of one slice: one store access then does what one per element would.
bool within_one_slice(std::uint64_t address, std::uint64_t size);

// The store range of the row of `size` bytes from `address`, when it lies
// within one slice; nothing otherwise.
std::optional<std::span<std::uint8_t>> row_in_store(PeDataMemory& memory, std::uint64_t address, std::uint64_t size);
std::optional<std::span<const std::uint8_t>> row_in_store(const PeDataMemory& memory, std::uint64_t address,
                                                          std::uint64_t size);

// Whether every row of the walk moved by `base` lies in one slice: the walk
// goes by rows (see RowWalk), no row starts below 0, and each row of
// `element`-byte points lies in the backed part of one slice.
bool rows_in_store(const Sequencer<std::uint32_t>& sequence, std::uint64_t base, std::uint64_t element);

// The store ranges of the rows of a walk for which rows_in_store holds,
// handed out in walk order in parts of any length: the bytes of a DRAM run
// may end inside a row or take several. `Byte` is std::uint8_t for writes
// into the store, const std::uint8_t for reads out of it.
template <class Byte>
class StoreRanges {
 public:
  using Memory = std::conditional_t<std::is_const_v<Byte>, const PeDataMemory, PeDataMemory>;

  StoreRanges(Memory& memory, const Sequencer<std::uint32_t>& sequence, std::uint64_t base, std::uint64_t element)
      : memory_(memory), walk_(sequence, base), base_(base), element_(element) {}

  // Appends to `parts` the ranges of the next `size` bytes (fewer where the
  // walk ends).
  void take(std::uint64_t size, std::vector<std::span<Byte>>& parts) {
    while (size > 0) {
      if (rest_.empty()) {
        const std::optional<Row> row = walk_.next();
        if (!row) return;
        rest_ = *row_in_store(memory_, detail::sequence_address(row->first, base_), row->points * element_);
      }
      const std::size_t count = static_cast<std::size_t>(std::min(size, std::uint64_t{rest_.size()}));
      parts.push_back(rest_.first(count));
      rest_ = rest_.subspan(count);
      size -= count;
    }
  }

 private:
  Memory& memory_;
  RowWalk<std::uint32_t> walk_;
  std::uint64_t base_;
  std::uint64_t element_;
  std::span<Byte> rest_;
};

// read_sequence, appending to `out`, with each row that lies in one slice
// copied at once. The caller reserves `out`.
Result<void> read_rows(const PeDataMemory& memory, std::uint64_t base, const Sequencer<std::uint32_t>& sequence,
                       std::uint64_t element, std::vector<std::uint8_t>& out);

// write_sequence along `walk`, with each row that lies in one slice written
// at once while no trace records writes: a trace has one record for every
// element.
Result<void> write_rows(PeDataMemory& memory, std::uint64_t base, RowWalk<std::uint32_t>& walk, std::uint64_t element,
                        std::span<const std::uint8_t> data);

}  // namespace npu
