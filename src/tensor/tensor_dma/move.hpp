#pragma once
// The tensor move: SRAM to SRAM or to the instruction image, network after
// network, element by element along both walks (`mac_width` bytes each). A
// move done as a whole (see gather_limit) reads all of a network's elements
// before its first write; a larger one writes each element as it reads it.

#include <cstdint>
#include <optional>

#include "isa/sfr/tensor_config.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/sequence.hpp"
#include "tensor/tensor_dma/transfer_rules.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

// Both first strides must be `mac_width` ("sram_seq last({}) should be {}").
Result<void> check_move(const MoveTensor& record);

// Moves the networks of a checked move from `source` to `destination`. The
// first failure ends it with its report; the elements before it stay moved.
template <DataMemory Destination>
Result<void> move_tensor(const MoveTensor& record, const PeDataMemory& source, Destination& destination) {
  const std::uint64_t element = global_config().mac_width;
  const bool whole = checked_mul(iteration_count(record.read.limits), element) <= gather_limit();
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t source_offset = checked_mul(network, record.network_src_offset);
    const std::uint64_t destination_offset = checked_mul(network, record.network_dest_offset);
    if (whole) {
      Result<std::vector<std::uint8_t>> data = read_sequence(source, source_offset, record.read, element);
      if (!data) return std::unexpected(std::move(data.error()));
      if (Result<void> written = write_sequence(destination, destination_offset, record.write, element, *data);
          !written) {
        return written;
      }
      continue;
    }
    auto sources = detail::sequence_addresses(record.read);
    auto targets = detail::sequence_addresses(record.write);
    while (const std::optional<std::int64_t> at = sources.next()) {
      Result<std::vector<std::uint8_t>> data = source.read(detail::sequence_address(*at, source_offset), element);
      if (!data) return std::unexpected(std::move(data.error()));
      const std::optional<std::int64_t> target = targets.next();
      assert_that(target.has_value(), "both walks of a tensor move move the same bytes");
      if (Result<void> written = destination.write(detail::sequence_address(*target, destination_offset), *data);
          !written) {
        return written;
      }
    }
    assert_that(targets.remaining() == 0, "both walks of a tensor move move the same bytes");
  }
  return {};
}

}  // namespace npu
