#pragma once
// One network of a tensor load the way the plain transfer moves it: the
// DRAM runs read into a buffer, then written to SRAM (a whole transfer), or
// each element written as soon as its bytes are read (a larger one).

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/dram_runs.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/sequence.hpp"
#include "tensor/tensor_dma/sram_rows.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "tensor/tensor_dma/transfer_rules.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

// What every network of a load shares.
struct LoadShape {
  std::uint64_t element;
  std::uint64_t bulk;
  bool whole;
  // The most pieces one DRAM access reads.
  std::uint64_t run_limit;
};

inline LoadShape load_shape(const LoadTensor& record) {
  const Config& config = global_config();
  const std::uint64_t bulk = config.size_dram_bulk;
  const bool whole = checked_mul(iteration_count(record.read.limits), bulk) <= gather_limit();
  return LoadShape{
      config.mac_width, bulk, whole,
      whole ? std::numeric_limits<std::uint64_t>::max() : std::max<std::uint64_t>(1, MAX_RUN_BYTES / bulk)};
}

// Where one network's walks are moved to.
struct LoadNetwork {
  std::uint64_t dram_offset;
  std::uint64_t sram_offset;
};

inline LoadNetwork place_load_network(const LoadTensor& record, std::uint64_t network) {
  return LoadNetwork{checked_mul(network, record.network_dram_offset),
                     checked_mul(network, record.network_sram_offset)};
}

// "failed to load memory, address: {}, size: {}" around the cause, for a
// DRAM access of one piece or of a run from its first piece.
inline std::unexpected<Report> failed_to_load(std::uint64_t address, std::uint64_t bulk, Report cause) {
  return std::unexpected(
      std::move(cause).context(fmt::format("failed to load memory, address: {}, size: {}", address, bulk)));
}

template <TensorDram D>
class NetworkLoad {
 public:
  NetworkLoad(const LoadTensor& record, const LoadShape& shape, const LoadNetwork& network, PeDataMemory& sram, D& dram)
      : record_(record), shape_(shape), network_(network), sram_(sram), dram_(dram) {}

  Result<void> run() {
    if (shape_.whole) {
      buffer_.reserve(static_cast<std::size_t>(checked_mul(iteration_count(record_.read.limits), shape_.bulk)));
    }
    DramRuns runs(record_.read, network_.dram_offset, shape_.bulk, shape_.run_limit);
    // Both walks are made before the first read.
    std::optional<RowWalk<std::uint32_t>> rows;
    if (shape_.whole) {
      rows.emplace(record_.write, network_.sram_offset);
    } else {
      targets_.emplace(detail::sequence_addresses(record_.write));
    }
    while (const std::optional<DramRun> run = runs.next()) {
      if (Result<void> read = read_run(*run); !read) return read;
    }
    if (!shape_.whole) {
      assert_that(buffer_.empty() && targets_->remaining() == 0, "both walks of a tensor load move the same bytes");
      return {};
    }
    return write_rows(sram_, network_.sram_offset, *rows, shape_.element, buffer_);
  }

 private:
  // The pieces of a run below what DRAM holds come in one access; those
  // beyond it one by one, each lengthening DRAM with its own warning.
  Result<void> read_run(const DramRun& run) {
    Result<DramAddress> checked = into_report(DramAddress::try_from(run.address));
    if (!checked) return std::unexpected(std::move(checked.error()));
    Result<std::uint64_t> length = dram_.length();
    if (!length) return failed_to_load(run.address, shape_.bulk, std::move(length.error()));
    const std::uint64_t held = *length <= run.address ? 0 : std::min(run.pieces, (*length - run.address) / shape_.bulk);
    for (std::uint64_t piece = 0; piece < run.pieces;) {
      const std::uint64_t at = run.address + piece * shape_.bulk;
      const std::uint64_t count = piece < held ? held : 1;
      const std::size_t filled = buffer_.size();
      buffer_.resize(filled + static_cast<std::size_t>(count * shape_.bulk));
      const std::span<std::uint8_t> part = std::span(buffer_).subspan(filled);
      if (Result<void> read = dram_.read_into(at, std::span(&part, 1)); !read) {
        return failed_to_load(at, shape_.bulk, std::move(read.error()));
      }
      if (Result<void> placed = place(); !placed) return placed;
      piece += count;
    }
    return {};
  }

  // A larger transfer: every element whose bytes are all there goes to its
  // SRAM address now.
  Result<void> place() {
    if (shape_.whole) return {};
    std::size_t taken = 0;
    for (; buffer_.size() - taken >= shape_.element; taken += static_cast<std::size_t>(shape_.element)) {
      const std::optional<std::int64_t> target = targets_->next();
      assert_that(target.has_value(), "both walks of a tensor load move the same bytes");
      const std::span<const std::uint8_t> bytes(buffer_.data() + taken, static_cast<std::size_t>(shape_.element));
      if (Result<void> written = sram_.write(detail::sequence_address(*target, network_.sram_offset), bytes);
          !written) {
        return written;
      }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken));
    return {};
  }

  const LoadTensor& record_;
  const LoadShape& shape_;
  const LoadNetwork& network_;
  PeDataMemory& sram_;
  D& dram_;
  // A whole transfer: every byte of the network, all read before the first
  // write. A larger one: the bytes of the elements not written yet.
  std::vector<std::uint8_t> buffer_;
  std::optional<StridedAddressGenerator<std::int32_t>> targets_;
};

}  // namespace npu
