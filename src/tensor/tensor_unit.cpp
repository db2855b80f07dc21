#include "tensor/tensor_unit.hpp"

#include <algorithm>
#include <vector>

#include "config/config.hpp"
#include "tensor/slice_pool.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"

namespace npu {

namespace {

// Each array of a slice's state starts on its own cache line, so that steps
// of neighbouring slices running on different threads never share one.
constexpr std::uint64_t ARRAY_ALIGNMENT = 64;

// Where one slice's arrays lie inside its part of the storage, in bytes.
struct SliceLayout {
  std::uint64_t register_file = 0;
  std::uint64_t accumulators = 0;
  std::uint64_t accumulators_made_up = 0;
  std::uint64_t counters = 0;
  std::uint64_t staging = 0;
  std::uint64_t staging_made_up = 0;
  std::uint64_t operand_registers = 0;
  std::uint64_t operand_registers_made_up = 0;
  std::uint64_t size = 0;
};

// The scratch a unit keeps for its next instruction at most, whatever its
// last one read or made: enough for an output stage of 128 KiB per slice on
// the 256 slices of the largest configuration, which would otherwise find its
// pages given back and fault them in again at every instruction.
constexpr std::size_t KEPT_SCRATCH_BYTES = std::size_t{32} << 20;

template <class T>
std::span<T> array_at(std::span<std::uint8_t> slice_bytes, std::uint64_t offset, std::uint64_t count) {
  return std::span<T>(reinterpret_cast<T*>(slice_bytes.data() + offset), count);
}

}  // namespace

TensorUnit::TensorUnit() : register_maps_(global_config().num_slices, RegisterMap::clear()) {
  // Room for every list the trim may give back, so that it never allocates.
  dropped_rows_.reserve(2 * register_maps_.size());
}

void TensorUnit::reset() {
  tensor_dma_ = TensorDMARegisterMap{};
  if (images_touched_) {
    std::fill(register_maps_.begin(), register_maps_.end(), RegisterMap::clear());
    images_touched_ = false;
  }
  if (!dpe_states_.empty()) {
    dpe_states_.clear();
    ve_states_.clear();
    engine_storage_ = LazyBuffer();
  }
}

void TensorUnit::trim_scratch() {
  // Buffer by buffer, those that still fit the budget stay; the output rows
  // that do not are given back together afterwards.
  std::size_t kept = 0;
  const auto fits = [&kept](std::size_t bytes) {
    if (bytes > KEPT_SCRATCH_BYTES - kept) return false;
    kept += bytes;
    return true;
  };
  if (!fits(source_copies_.capacity())) FlatBuffer<std::uint8_t>().swap(source_copies_);
  dropped_rows_.clear();
  for (std::vector<OutputRows>* all_rows : {&dpe_outputs_, &gat_scratch_}) {
    for (OutputRows& rows : *all_rows) {
      if (!fits(rows.storage_bytes())) dropped_rows_.push_back(&rows);
    }
  }
  // Giving back a buffer of a few MiB costs the kernel the better part of a
  // millisecond, and an instruction over hundreds of slices leaves hundreds
  // of them: they go back on the pool, at the same time. A stop of the device
  // leaves those that did not go to this thread.
  auto give_back = [&](std::size_t k) { *dropped_rows_[k] = OutputRows(); };
  try {
    for_each_slice(dropped_rows_.size(), give_back);
  } catch (const SliceWorkStopped&) {
    for (std::size_t k = 0; k < dropped_rows_.size(); ++k) give_back(k);
  }
}

std::span<DpeState> TensorUnit::dpe_states() {
  if (dpe_states_.empty()) make_engine_states();
  return dpe_states_;
}

std::span<VeState> TensorUnit::ve_states() {
  if (ve_states_.empty()) make_engine_states();
  return ve_states_;
}

void TensorUnit::make_engine_states() {
  const Config& config = global_config();
  const std::uint64_t weights = config.register_file_size;
  const std::uint64_t rows = config.num_accumulator_entries();
  const std::uint64_t lanes = config.mac_width;
  const std::uint64_t operand_registers = config.sram_access_width;

  SliceLayout layout;
  std::uint64_t end = 0;
  const auto place = [&](std::uint64_t& offset, std::uint64_t bytes) {
    offset = align_up(end, ARRAY_ALIGNMENT);
    end = checked_add(offset, bytes);
  };
  place(layout.register_file, checked_mul(weights, std::uint64_t{sizeof(std::int16_t)}));
  place(layout.accumulators, checked_mul(checked_mul(rows, lanes), std::uint64_t{sizeof(std::int32_t)}));
  place(layout.accumulators_made_up, checked_mul(rows, lanes));
  place(layout.counters, checked_mul(rows, std::uint64_t{sizeof(std::uint16_t)}));
  place(layout.staging, checked_mul(lanes, std::uint64_t{sizeof(std::uint32_t)}));
  place(layout.staging_made_up, lanes);
  place(layout.operand_registers, checked_mul(operand_registers, std::uint64_t{sizeof(std::int32_t)}));
  place(layout.operand_registers_made_up, operand_registers);
  layout.size = align_up(end, ARRAY_ALIGNMENT);

  const std::size_t num_slices = register_maps_.size();
  engine_storage_ = LazyBuffer(convert<std::size_t>(checked_mul(layout.size, std::uint64_t{num_slices})));
  dpe_states_.clear();
  ve_states_.clear();
  dpe_states_.reserve(num_slices);
  ve_states_.reserve(num_slices);
  for (std::size_t slice = 0; slice < num_slices; ++slice) {
    const std::span<std::uint8_t> bytes = engine_storage_.bytes().subspan(slice * layout.size, layout.size);
    dpe_states_.emplace_back(array_at<std::int16_t>(bytes, layout.register_file, weights),
                             array_at<std::int32_t>(bytes, layout.accumulators, rows * lanes),
                             array_at<std::uint8_t>(bytes, layout.accumulators_made_up, rows * lanes),
                             array_at<std::uint16_t>(bytes, layout.counters, rows),
                             array_at<std::uint32_t>(bytes, layout.staging, lanes),
                             array_at<std::uint8_t>(bytes, layout.staging_made_up, lanes));
    ve_states_.push_back(VeState{
        .set_index = 0,
        .reuse_index = 0,
        .operand_registers = array_at<std::int32_t>(bytes, layout.operand_registers, operand_registers),
        .operand_registers_made_up = array_at<std::uint8_t>(bytes, layout.operand_registers_made_up, operand_registers),
    });
  }
}

}  // namespace npu
