#pragma once
// The tensor-unit state of a PE's task runs, and the entry operations
// through which the control-flow engine hands it tensor instructions.
//
// Every SRAM slice has its own copy of the unit's state: an SFR image, a
// dot-product-engine state and a vector-engine state. The SFR instructions
// write the same word into every slice's image; only a load from SRAM gives
// the slices different contents. Beside the per-slice state the unit keeps
// one tensor-DMA register block for the whole PE.
//
// A PE keeps one unit for all its tasks and the run loop resets it before
// each: nothing carries over from one task to the next, yet a task that
// touches no tensor state pays nothing for the reset. The engines' state is
// large (a register file of tens of KiB per slice) and most tasks never use
// it, so it is made, all zero and lazily backed, when a tensor instruction
// first needs it, and released by the next reset.
//
// Each entry operation runs on the PE's thread: it fetches the operands of
// every slice (fetch_unit/), then runs one step per slice on the slice pool
// (slice_pool.hpp) and returns when every slice is done. The steps of
// different slices touch disjoint state and take no lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "isa/sfr/register_map.hpp"
#include "isa/values/indexes.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/dot_product_engine/dpe_state.hpp"
#include "tensor/enable_bitmap.hpp"
#include "tensor/fetch_unit/slice_operand.hpp"
#include "tensor/flat_buffer.hpp"
#include "tensor/lazy_buffer.hpp"
#include "tensor/output_stage/output_rows.hpp"
#include "tensor/vector_engine/ve_state.hpp"
#include "util/report.hpp"

namespace npu {

class TensorUnit {
 public:
  // One all-zero RegisterMap per slice (`num_slices` of the process-wide
  // configuration) and an all-zero tensor-DMA block.
  TensorUnit();

  // Back to the state of a new unit. Only what may have changed since the
  // last reset is cleared: the SFR images once they were handed out for
  // writing or an operation ran over them, the engines' state once it was
  // made.
  void reset();

  // The per-slice SFR images, slice 0 first. Their number never changes.
  std::span<RegisterMap> register_maps() {
    images_touched_ = true;
    return register_maps_;
  }
  std::span<const RegisterMap> register_maps() const { return register_maps_; }

  // Written and read only by the tensor-memory instructions.
  TensorDMARegisterMap& tensor_dma() { return tensor_dma_; }
  const TensorDMARegisterMap& tensor_dma() const { return tensor_dma_; }

  // The engines' per-slice states, slice 0 first, made all zero on first use.
  std::span<DpeState> dpe_states();
  std::span<VeState> ve_states();

  // ---- The loads ----
  // Each checks its operands and builds its fetch first: a refusal is
  // returned before any memory is read or any state changes. Broken rules
  // after that are fatal, and slices that finished before keep their writes.
  // `source` is an SRAM byte address, a multiple of sram_access_width;
  // `memory` is the PE's SRAM store.

  // LoadAccumulator: shifts the low bytes of the fetched values into the
  // accumulator rows, `concat` groups of num_table_ports packets per row.
  Result<void> load_accumulator(std::uint32_t source, std::uint16_t concat, std::uint16_t size,
                                std::uint32_t partition_distance, std::span<std::uint8_t> memory);

  // LoadSfr: writes the low bytes of `data_size` fetched values, from value
  // `data_offset` on, into every slice's SFR image from word `destination` on.
  Result<void> load_sfr(std::uint32_t source, std::uint32_t size, std::uint32_t partition_distance,
                        std::uint16_t data_offset, std::uint16_t data_size, SfrIndex destination,
                        std::span<std::uint8_t> memory);

  // LoadRegisterFile: copies `rf_size` fetched values, from value
  // `data_offset` on, into the register file from entry `rf_offset` on.
  Result<void> load_register_file(std::uint32_t source, std::uint16_t rf_size, std::uint16_t fetch_size,
                                  std::uint16_t rf_offset, std::uint16_t data_offset, std::uint32_t partition_distance,
                                  std::int8_t zero_point, std::span<std::uint8_t> memory);

  // ---- ExecuteTensorUnit ----

  // The dot-product operation: every slice's engine over its stream, the
  // global adder tree over their rows (stage bit 0x08), then (stage bit 0x20)
  // every slice's rows as little-endian words, through the
  // transpose engine when the bitmap has its stage bit, into the commit
  // sequencer. The engines' state stays for the next instruction. Failures
  // are fatal.
  void execute(EnableBitmap enable_bitmap, DataMemoryForTu& view);

  // The global adder tree fed from the fetch unit, without the dot-product
  // engine: every slice's fetched bytes as rows of words, combined across
  // slices, then the output stage as for execute. Failures are fatal.
  void run_gat_operation(EnableBitmap enable_bitmap, DataMemoryForTu& view);

  // The vector operation: every slice's fetched packets through the vector
  // engine, then the transpose engine when the bitmap has its stage bit, into
  // the commit sequencer. Failures are fatal.
  void run_vector_operation(EnableBitmap enable_bitmap, DataMemoryForTu& view);

  // The operation without the dot-product engine, the global adder tree and
  // the vector engine: every slice's fetched values, as bytes, through the
  // transpose engine when the bitmap has its stage bit, into the commit
  // sequencer. Failures are fatal.
  void run_transpose(EnableBitmap enable_bitmap, DataMemoryForTu& view);

 private:
  void make_engine_states();

  TensorDMARegisterMap tensor_dma_{};
  std::vector<RegisterMap> register_maps_;
  // Whether the images may differ from zero: they were handed out for
  // writing, or an operation that writes them (the SFR load, the vector
  // engine's reload of its private registers) ran, since the last reset.
  bool images_touched_ = false;
  // Every slice's engine state in one block; the views point into it.
  LazyBuffer engine_storage_;
  std::vector<DpeState> dpe_states_;
  std::vector<VeState> ve_states_;

  // Buffers of the ExecuteTensorUnit operations, kept from one instruction
  // and one task to the next so that they are allocated once, but only up
  // to a bounded size in all: what an instruction needed beyond it goes back
  // when the instruction ends (trim_scratch). Every operation rewrites what
  // it reads of them, so a reset leaves them. (The output stages' own
  // buffers belong to the pool's threads, tensor_unit_execute.cpp.)
  std::vector<OutputRows> dpe_outputs_;
  std::vector<OutputRows> gat_scratch_;
  // Every slice's operand of the last instruction, made again in place by
  // the next.
  std::vector<SliceOperand> operands_;
  // The copies of the sources that other slices read while slices commit.
  FlatBuffer<std::uint8_t> source_copies_;

  // Trims the buffers above when an operation ends, failing or not.
  class ScratchTrim {
   public:
    explicit ScratchTrim(TensorUnit& unit) : unit_(unit) {}
    ScratchTrim(const ScratchTrim&) = delete;
    ScratchTrim& operator=(const ScratchTrim&) = delete;
    ~ScratchTrim() { unit_.trim_scratch(); }

   private:
    TensorUnit& unit_;
  };
  void trim_scratch();
  // The output rows a trim gives back, found before any of them go;
  // reserved up front for every list above (one per slice of each kind).
  std::vector<OutputRows*> dropped_rows_;
};

}  // namespace npu
