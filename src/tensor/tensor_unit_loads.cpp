// The three loads of the tensor unit: accumulators, SFR images and register
// files, each filled per slice from what the fetch unit read for it.
//
// The loads read each destination's routed stream in place and take from it
// only what they use. Copying every stream whole costs, with a broadcasting
// topology, num_slices times what the slices' reads hold, for sizes the
// program's registers choose.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction_checks.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/tensor_config.hpp"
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

// The stream's first values, up to `limit` of them.
std::vector<std::int16_t> first_values(FetchStream stream, std::uint64_t limit) {
  std::vector<std::int16_t> values;
  while (values.size() < limit) {
    const std::optional<std::span<const std::int16_t>> packet = stream.next();
    if (!packet) break;
    const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(packet->size(), limit - values.size()));
    values.insert(values.end(), packet->begin(), packet->begin() + static_cast<std::ptrdiff_t>(taken));
  }
  return values;
}

// One slice's accumulator load: group k of num_table_ports packets is shifted
// into row k / concat, a byte per lane, so `concat` consecutive groups fill
// one row from its high byte down.
void load_accumulator_slice(std::size_t slice, FetchStream stream, const DpeState& state, std::uint64_t num_table_ports,
                            std::uint16_t concat) {
  NPU_SPAN(span, trace::Level::Trace, "load_accumulator", {"slice_index", slice});
  const std::uint64_t group_size = checked_mul(num_table_ports, std::uint64_t{concat});
  if (group_size == 0) fatal("attempt to calculate the remainder with a divisor of zero");
  const std::uint64_t packet_count = stream.packets_left();
  assert_that(packet_count % group_size == 0, "packets.len() % (num_table_ports * concat) == 0");

  // A group's packets, copied: the stream keeps only its last two.
  std::vector<std::int16_t> group_values;
  for (std::uint64_t group = 0; group * num_table_ports < packet_count; ++group) {
    const std::span<std::int32_t> acc = state.acc(group / concat);
    group_values.clear();
    for (std::uint64_t k = 0; k < num_table_ports; ++k) {
      const std::span<const std::int16_t> packet = *stream.next();
      group_values.insert(group_values.end(), packet.begin(), packet.end());
    }
    assert_eq(std::uint64_t{group_values.size()}, std::uint64_t{acc.size()});
    std::int32_t* lane = acc.data();
    for (const std::int16_t value : group_values) {
      const std::uint32_t word = static_cast<std::uint32_t>(*lane);
      *lane++ = static_cast<std::int32_t>((word << 8) | (static_cast<std::uint16_t>(value) & 0xFFu));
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
void load_register_file_slice(std::size_t slice, FetchStream stream, const DpeState& state, std::uint64_t data_offset,
                              std::uint64_t rf_size, std::uint64_t rf_offset) {
  NPU_SPAN(span, trace::Level::Trace, "load_register_file", {"slice_index", slice});
  // Only values beyond the ones used are left unread: a stream that ends
  // before them has been read whole, and its length is the slice's.
  const std::vector<std::int16_t> values = first_values(stream, checked_add(data_offset, rf_size));
  const std::span<const std::int16_t> source =
      checked_subspan(std::span<const std::int16_t>(values), data_offset, rf_size);
  NPU_TRACE(LOAD_REGISTER_FILE_TARGET, "[reg_file] 0x{:08X}: {}", rf_offset, debug(source));
  std::ranges::copy(source, checked_subspan(state.register_file(), rf_offset, rf_size).begin());
}

// One slice's SFR load: the low bytes of the taken values written into the
// image from `destination_byte` on, as far as the image goes.
void load_sfr_slice(std::size_t slice, FetchStream stream, RegisterMap& map, std::uint16_t data_offset,
                    std::uint16_t data_size, SfrIndex destination, std::uint16_t end_word) {
  NPU_SPAN(span, trace::Level::Trace, "load_sfr", {"slice_index", slice});
  const std::uint64_t destination_byte = std::uint64_t{destination.into_raw()} * 4;
  assert_that(destination_byte <= RegisterMap::SIZE, "dst_byte <= REGISTER_MAP_SIZE");
  // No value past the data's end is ever taken.
  const std::vector<std::int16_t> values = first_values(stream, std::uint64_t{data_offset} + std::uint64_t{data_size});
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
  LoadFetch fetched(*params, view);
  const std::span<DpeState> states = dpe_states();
  for_each_slice(std::min(fetched.destinations(), states.size()), [&](std::size_t slice) {
    load_accumulator_slice(slice, fetched.stream(slice), states[slice], num_table_ports, concat);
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
  LoadFetch fetched(placed->fetch, view);
  const std::span<DpeState> states = dpe_states();
  for_each_slice(std::min(fetched.destinations(), states.size()), [&](std::size_t slice) {
    load_register_file_slice(slice, fetched.stream(slice), states[slice], placed->extra, placed->rf_size,
                             placed->rf_offset);
  });
  return {};
}

Result<void> TensorUnit::load_sfr(std::uint32_t source, std::uint32_t size, std::uint32_t partition_distance,
                                  std::uint16_t data_offset, std::uint16_t data_size, SfrIndex destination,
                                  std::span<std::uint8_t> memory) {
  if (Result<void> region = check_memory_region(size, partition_distance); !region) return region;
  images_touched_ = true;
  const Config& config = global_config();
  const std::uint64_t words_per_packet = config.sfr_io_width_in_words();
  const std::uint64_t data_words = (std::uint64_t{data_size} + 3) / 4;
  const auto end_word = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(std::uint64_t{destination.into_raw()} + data_words, RegisterMap::WORDS));
  Result<FetchParams> params = fetch_params_for_sfr(source, size, partition_distance, 0, words_per_packet, false);
  if (!params) return std::unexpected(std::move(params.error()));

  const DataMemoryForTu view(memory);
  LoadFetch fetched(*params, view);
  for_each_slice(std::min(fetched.destinations(), register_maps_.size()), [&](std::size_t slice) {
    load_sfr_slice(slice, fetched.stream(slice), register_maps_[slice], data_offset, data_size, destination, end_word);
  });
  return {};
}

}  // namespace npu
