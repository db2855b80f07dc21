// The three loads of the tensor unit: accumulators, SFR images and register
// files, each filled per slice from what the fetch unit read for it.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "isa/fetch_params.hpp"
#include "isa/instruction_checks.hpp"
#include "isa/tensor_config.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TENSOR_UNIT_TARGET = "npu_sim::tensor_unit";
constexpr const char* LOAD_REGISTER_FILE_TARGET = "npu_sim::tensor_unit::load_register_file";

// Values [offset, offset + count) of `values`; beyond them is fatal.
template <class T>
std::span<T> checked_subspan(std::span<T> values, std::uint64_t offset, std::uint64_t count) {
  const std::uint64_t end = checked_add(offset, count);
  if (end > values.size()) fatal("range end index {} out of range for slice of length {}", end, values.size());
  return values.subspan(offset, count);
}

// One slice's accumulator load: group k of num_table_ports packets is shifted
// into row k / concat, a byte per lane, so `concat` consecutive groups fill
// one row from its high byte down.
void load_accumulator_slice(std::size_t slice, const PacketList& packets, const DpeState& state,
                            std::uint64_t num_table_ports, std::uint16_t concat) {
  NPU_SPAN(span, trace::Level::Trace, "load_accumulator", {"slice_index", slice});
  const std::uint64_t group_size = checked_mul(num_table_ports, std::uint64_t{concat});
  if (group_size == 0) fatal("attempt to calculate the remainder with a divisor of zero");
  assert_that(packets.size() % group_size == 0, "packets.len() % (num_table_ports * concat) == 0");

  for (std::uint64_t group = 0; group * num_table_ports < packets.size(); ++group) {
    const std::span<std::int32_t> acc = state.acc(group / concat);
    const std::uint64_t first_packet = group * num_table_ports;
    std::uint64_t values = 0;
    for (std::uint64_t k = 0; k < num_table_ports; ++k) values += packets[first_packet + k].size();
    assert_eq(values, std::uint64_t{acc.size()});
    std::int32_t* lane = acc.data();
    for (std::uint64_t k = 0; k < num_table_ports; ++k) {
      for (const std::int16_t value : packets[first_packet + k]) {
        const std::uint32_t word = static_cast<std::uint32_t>(*lane);
        *lane++ = static_cast<std::int32_t>((word << 8) | (static_cast<std::uint16_t>(value) & 0xFFu));
      }
    }
    // The fourth byte shifted into a row pushes out the last bit it held before.
    if (group % concat == 3) {
      const std::span<std::uint8_t> made_up = state.acc_made_up(group / concat);
      std::fill(made_up.begin(), made_up.end(), std::uint8_t{0});
    }
  }
  NPU_TRACE(TENSOR_UNIT_TARGET, "[accumulator] {}", accumulators_debug_string(state));
}

// One slice's register-file load: fetched values [data_offset, + rf_size)
// become weights [rf_offset, + rf_size).
void load_register_file_slice(std::size_t slice, const PacketList& packets, const DpeState& state,
                              std::uint64_t data_offset, std::uint64_t rf_size, std::uint64_t rf_offset) {
  NPU_SPAN(span, trace::Level::Trace, "load_register_file", {"slice_index", slice});
  const std::span<const std::int16_t> source = checked_subspan(packets.values(), data_offset, rf_size);
  NPU_TRACE(LOAD_REGISTER_FILE_TARGET, "[reg_file] 0x{:08X}: {}", rf_offset, debug(source));
  std::ranges::copy(source, checked_subspan(state.register_file(), rf_offset, rf_size).begin());
}

// One slice's SFR load: the low bytes of the taken values written into the
// image from `destination_byte` on, as far as the image goes.
void load_sfr_slice(std::size_t slice, const PacketList& packets, RegisterMap& map, std::uint16_t data_offset,
                    std::uint16_t data_size, SfrIndex destination, std::uint16_t end_word) {
  NPU_SPAN(span, trace::Level::Trace, "load_sfr", {"slice_index", slice});
  const std::uint64_t destination_byte = std::uint64_t{destination.into_raw()} * 4;
  assert_that(destination_byte <= RegisterMap::SIZE, "dst_byte <= REGISTER_MAP_SIZE");
  const std::span<const std::int16_t> values = packets.values();
  const std::span<std::uint8_t> image = map.bytes();
  const std::uint64_t first = std::min<std::uint64_t>(data_offset, values.size());
  const std::uint64_t taken = std::min<std::uint64_t>(data_size, values.size() - first);
  const std::uint64_t written = std::min<std::uint64_t>(taken, image.size() - destination_byte);
  for (std::uint64_t k = 0; k < written; ++k) {
    image[destination_byte + k] = static_cast<std::uint8_t>(values[first + k]);
  }
  NPU_TRACE(TENSOR_UNIT_TARGET, "[sfr] {}..{}: {}", destination.into_raw(), end_word,
            debug(map.word_range(destination.into_raw(), end_word)));
}

}  // namespace

Result<void> TensorUnit::load_accumulator(std::uint32_t source, std::uint16_t concat, std::uint16_t size,
                                          std::uint32_t partition_distance, std::span<std::uint8_t> memory) {
  if (Result<void> region = check_memory_region(size, partition_distance); !region) return region;
  const std::uint64_t num_table_ports = global_config().num_table_ports;
  Result<FetchParams> params = fetch_params_for_load(source, size, partition_distance);
  if (!params) return std::unexpected(std::move(params.error()));

  const DataMemoryForTu view(memory);
  const std::vector<PacketList> packets = run_fetch_unit(*params, view);
  const std::span<DpeState> states = dpe_states();
  for_each_slice(std::min(packets.size(), states.size()), [&](std::size_t slice) {
    load_accumulator_slice(slice, packets[slice], states[slice], num_table_ports, concat);
  });
  return {};
}

Result<void> TensorUnit::load_register_file(std::uint32_t source, std::uint16_t rf_size, std::uint16_t fetch_size,
                                            std::uint16_t rf_offset, std::uint16_t data_offset,
                                            std::uint32_t partition_distance, std::int8_t zero_point,
                                            std::span<std::uint8_t> memory) {
  Result<RegisterFileLoad> placed = place_register_file(source, rf_size, fetch_size, rf_offset, data_offset,
                                                        partition_distance, static_cast<std::uint8_t>(zero_point));
  if (!placed) return std::unexpected(std::move(placed.error()));

  const DataMemoryForTu view(memory);
  const std::vector<PacketList> packets = run_fetch_unit(placed->fetch, view);
  const std::span<DpeState> states = dpe_states();
  for_each_slice(std::min(packets.size(), states.size()), [&](std::size_t slice) {
    load_register_file_slice(slice, packets[slice], states[slice], placed->extra, placed->rf_size, placed->rf_offset);
  });
  return {};
}

Result<void> TensorUnit::load_sfr(std::uint32_t source, std::uint32_t size, std::uint32_t partition_distance,
                                  std::uint16_t data_offset, std::uint16_t data_size, SfrIndex destination,
                                  std::span<std::uint8_t> memory) {
  if (Result<void> region = check_memory_region(size, partition_distance); !region) return region;
  const Config& config = global_config();
  const std::uint64_t words_per_packet = config.sfr_io_width_in_words();
  const std::uint64_t data_words = (std::uint64_t{data_size} + 3) / 4;
  const auto end_word = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(std::uint64_t{destination.into_raw()} + data_words, RegisterMap::WORDS));
  Result<FetchParams> params = fetch_params_for_sfr(source, size, partition_distance, 0, words_per_packet, false);
  if (!params) return std::unexpected(std::move(params.error()));

  const DataMemoryForTu view(memory);
  const std::vector<PacketList> packets = run_fetch_unit(*params, view);
  for_each_slice(std::min(packets.size(), register_maps_.size()), [&](std::size_t slice) {
    load_sfr_slice(slice, packets[slice], register_maps_[slice], data_offset, data_size, destination, end_word);
  });
  return {};
}

}  // namespace npu
