#pragma once
// A DRAM walk of the tensor DMA in runs: consecutive pieces of
// `size_dram_bulk` bytes that follow each other in DRAM, each run one DRAM
// access.

#include <cstdint>
#include <exception>
#include <optional>

#include "isa/sfr/sequencer.hpp"
#include "tensor/tensor_dma/row_walk.hpp"

namespace npu {

struct DramRun {
  std::uint64_t address;
  std::uint64_t pieces;
};

// The runs of a walk moved by `offset`, in walk order, each of at most
// `limit` pieces; a run goes on across rows that meet.
class DramRuns {
 public:
  DramRuns(const Sequencer<std::uint64_t>& walk, std::uint64_t offset, std::uint64_t bulk, std::uint64_t limit);

  // The next run, or nothing at the end. A broken rule of the walk (a
  // negative address, an overflow) is fatal once the run before it has been
  // handed out: the plain walk moves the pieces before the broken rule.
  std::optional<DramRun> next();

 private:
  RowWalk<std::uint64_t> rows_;
  std::uint64_t offset_;
  std::uint64_t bulk_;
  std::uint64_t limit_;
  // The row being cut into runs, its DRAM address and its points already in runs.
  std::optional<Row> row_;
  std::uint64_t row_address_ = 0;
  std::uint64_t done_ = 0;
  bool ended_ = false;
  std::exception_ptr broken_;
};

}  // namespace npu
