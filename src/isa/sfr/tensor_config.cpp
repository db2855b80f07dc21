#include "isa/sfr/tensor_config.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "isa/sfr/tensor_config_text.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

using detail::print_label;
using detail::print_value;

namespace {

template <std::size_t N, class T>
constexpr bool numbered = std::is_same_v<std::variant_alternative_t<N, TensorConfig::Variant>, T>;

static_assert(numbered<0, DotProduct> && numbered<1, BinaryOperation> && numbered<2, VectorOperation> &&
              numbered<3, Unspecified> && numbered<4, LoadTensor> && numbered<5, StoreTensor> &&
              numbered<6, MoveTensor> && numbered<7, ColumnBroadcast> && numbered<8, SizedVectorOperation> &&
              numbered<9, GatOperation> && numbered<10, GatVectorOperation> && numbered<11, TensorDmaRegisters> &&
              numbered<12, RegisterMapImage> && numbered<13, RegisterMapWords> && numbered<14, TransposeOperation> &&
              numbered<15, FetchOnly> && numbered<16, FetchCommit> && numbered<17, FetchToScratchpad> &&
              numbered<18, Reserved18> && numbered<19, Reserved19>);
static_assert(std::variant_size_v<TensorConfig::Variant> == 20);

// The bytes one side of a transfer moves: its points times the bytes each moves.
template <class Base>
std::uint64_t transfer_bytes(const Sequencer<Base>& sequencer, std::uint32_t unit) {
  return checked_mul(iteration_count(sequencer.limits), std::uint64_t{unit});
}

template <class Record>
void print_record(std::string& out, unsigned level, std::string_view label, const Record& record) {
  print_label(out, level, label);
  print(out, record, level + 1);
}

void print_optional_address(std::string& out, unsigned level, const std::optional<std::uint64_t>& address) {
  if (address) print_value(out, level, "scratchpad_address: ", *address);
}

void print_bitmap(std::string& out, unsigned level, const SliceBitmap& bitmap) {
  print_label(out, level, "slice enable bitmap: ");
  out += display_string(bitmap);
}

void print_transfer_sides(std::string& out, unsigned level, const auto& transfer) {
  print_record(out, level, "read: ", transfer.read);
  print_record(out, level, "write: ", transfer.write);
}

struct Printer {
  std::string& out;
  unsigned level;

  void operator()(const DotProduct& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "conv: ", c.conv);
    print_record(out, level, "gtree: ", c.gtree);
    print_record(out, level, "ppe: ", c.ppe);
    print_record(out, level, "te: ", c.te);
    print_record(out, level, "commit: ", c.commit);
    print_value(out, level, "dpe_spatial: ", c.dpe_spatial);
    print_value(out, level, "acc_mode: ", std::string_view(c.acc_mode == AccumulationMode::Add ? "add" : "max"));
    print_value(out, level, "dpe_temporal: ", c.dpe_temporal);
    print_value(out, level, "reg_read_size: ", c.reg_read_size);
    print_value(out, level, "acc_init_value: ", c.acc_init_value);
  }

  void operator()(const BinaryOperation& c) const {
    print_record(out, level, "ppe: ", c.ppe);
    print_value(out, level, "lhs_addr: ", c.lhs_addr);
    print_value(out, level, "rhs_addr: ", c.rhs_addr);
    print_value(out, level, "out_addr: ", c.out_addr);
    print_value(out, level, "size: ", c.size);
    print_value(out, level, "lhs_zero_point: ", c.lhs_zero_point);
    print_value(out, level, "rhs_zero_point: ", c.rhs_zero_point);
    print_value(out, level, "last_dim_size: ", c.last_dim_size);
    print_value(out, level, "lhs_slice_height: ", c.lhs_slice_height);
    print_value(out, level, "lhs_slice_channel: ", c.lhs_slice_channel);
    print_value(out, level, "rhs_slice_height: ", c.rhs_slice_height);
    print_value(out, level, "rhs_slice_channel: ", c.rhs_slice_channel);
  }

  void operator()(const VectorOperation& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "ppe: ", c.ppe);
    print_record(out, level, "commit: ", c.commit);
    print_optional_address(out, level, c.scratchpad_address);
    print_value(out, level, "has_outer_partitions: ", c.has_outer_partitions);
  }

  void operator()(const Unspecified&) const { print_label(out, level, "TODO"); }

  void operator()(const LoadTensor& c) const {
    print_transfer_sides(out, level, c);
    print_value(out, level, "network: ", c.network);
    print_value(out, level, "network sram offset: ", c.network_sram_offset);
    print_value(out, level, "network dram offset: ", c.network_dram_offset);
  }

  void operator()(const StoreTensor& c) const {
    print_transfer_sides(out, level, c);
    print_value(out, level, "network: ", c.network);
    print_value(out, level, "network sram offset: ", c.network_sram_offset);
    print_value(out, level, "network dram offset: ", c.network_dram_offset);
  }

  void operator()(const MoveTensor& c) const {
    print_transfer_sides(out, level, c);
    print_value(out, level, "network: ", c.network);
    print_value(out, level, "network src offset: ", c.network_src_offset);
    print_value(out, level, "network dest offset: ", c.network_dest_offset);
  }

  void operator()(const ColumnBroadcast& c) const {
    print_transfer_sides(out, level, c);
    print_record(out, level, "fetch_column: ", c.fetch_column);
    print_label(out, level, "broadcast: ");
    print_label(out, level + 1, name(c.broadcast));
  }

  void operator()(const SizedVectorOperation& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "ppe: ", c.ppe);
    print_record(out, level, "commit: ", c.commit);
    print_value(out, level, "size: ", c.size);
    print_optional_address(out, level, c.scratchpad_address);
    print_value(out, level, "has_outer_partitions: ", c.has_outer_partitions);
  }

  void operator()(const GatOperation& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "gat: ", c.gat);
    print_record(out, level, "commit: ", c.commit);
    print_value(out, level, "size: ", c.size);
  }

  void operator()(const GatVectorOperation& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "gat: ", c.gat);
    print_record(out, level, "ve: ", c.ve);
    print_record(out, level, "commit: ", c.commit);
    print_bitmap(out, level, c.slice_enable_bitmap);
  }

  // The images print in their own multi-line form, without a label line.
  void operator()(const TensorDmaRegisters& c) const { out += debug_string(c.image, true); }
  void operator()(const RegisterMapImage& c) const { out += debug_string(c.image, true); }
  void operator()(const RegisterMapWords& c) const { out += debug_string(c.words); }

  void operator()(const TransposeOperation& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "ppe: ", c.ppe);
    print_record(out, level, "commit: ", c.commit);
    print_value(out, level, "last dim broadcast: ", c.last_dim_broadcast);
  }

  void operator()(const FetchOnly& c) const { print_record(out, level, "fetch: ", c.fetch); }

  void operator()(const FetchCommit& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "commit: ", c.commit);
    print_bitmap(out, level, c.slice_enable_bitmap);
  }

  void operator()(const FetchToScratchpad& c) const {
    print_record(out, level, "fetch: ", c.fetch);
    print_record(out, level, "commit: ", c.commit);
    print_value(out, level, "scratchpad_address: ", c.scratchpad_address);
  }

  void operator()(const Reserved18&) const {}
  void operator()(const Reserved19&) const {}
};

}  // namespace

void debug_fmt(DebugOut& out, AccumulationMode mode) { out.write(mode == AccumulationMode::Add ? "Add" : "Max"); }

std::string_view name(BroadcastMode mode) {
  switch (mode) {
    case BroadcastMode::Direct: return "Direct";
    case BroadcastMode::Transpose: return "Transpose";
    case BroadcastMode::Custom: return "Custom";
  }
  fatal("invalid broadcast mode: {}", static_cast<std::uint32_t>(mode));
}

void debug_fmt(DebugOut& out, BroadcastMode mode) { out.write(name(mode)); }

void print(std::string& out, const TransposeParams& params, unsigned level) {
  print_value(out, level, "fetch_in_row_width: ", params.fetch_in_row_width);
  print_value(out, level, "fetch_in_rows: ", params.fetch_in_rows);
  print_value(out, level, "fetch_out_rows: ", params.fetch_out_rows);
  print_value(out, level, "data_size_in_bits: ", params.data_size_in_bits);
}

LoadTensor LoadTensor::create(Sequencer<std::uint64_t> read, Sequencer<std::uint32_t> write, std::uint32_t network,
                              std::uint32_t network_sram_offset, std::uint32_t network_dram_offset, std::uint8_t flag) {
  const Config& config = global_config();
  assert_eq(transfer_bytes(read, config.size_dram_bulk), transfer_bytes(write, config.mac_width));
  return LoadTensor{
      .read = std::move(read),
      .write = std::move(write),
      .network = network,
      .network_sram_offset = network_sram_offset,
      .network_dram_offset = network_dram_offset,
      .flag = flag,
  };
}

StoreTensor StoreTensor::create(Sequencer<std::uint32_t> read, Sequencer<std::uint64_t> write, std::uint32_t network,
                                std::uint32_t network_sram_offset, std::uint32_t network_dram_offset,
                                std::uint8_t flag) {
  const Config& config = global_config();
  assert_eq(transfer_bytes(write, config.size_dram_bulk), transfer_bytes(read, config.mac_width));
  return StoreTensor{
      .read = std::move(read),
      .write = std::move(write),
      .network = network,
      .network_sram_offset = network_sram_offset,
      .network_dram_offset = network_dram_offset,
      .flag = flag,
  };
}

std::uint64_t StoreTensor::total_size() const {
  return checked_mul(checked_mul(iteration_count(write.limits), network), std::uint64_t{global_config().mac_width});
}

MoveTensor MoveTensor::create(std::uint8_t flag2, Sequencer<std::uint32_t> read, Sequencer<std::uint32_t> write,
                              std::uint32_t network, std::uint32_t network_src_offset,
                              std::uint32_t network_dest_offset, std::uint8_t flag) {
  const std::uint32_t mac_width = global_config().mac_width;
  assert_eq(transfer_bytes(read, mac_width), transfer_bytes(write, mac_width));
  return MoveTensor{
      .read = std::move(read),
      .write = std::move(write),
      .network = network,
      .network_src_offset = network_src_offset,
      .network_dest_offset = network_dest_offset,
      .flag = flag,
      .flag2 = flag2,
  };
}

void TensorConfig::print(unsigned level, std::string& out) const { std::visit(Printer{out, level}, value_); }

Result<RegisterFileLoad> place_register_file(std::int64_t source, std::uint16_t rf_size, std::uint16_t size,
                                             std::uint16_t rf_offset, std::uint16_t extra,
                                             std::uint64_t partition_distance, std::uint8_t zero_point) {
  const Config& config = global_config();
  const std::uint64_t packet_bytes = config.fetch_network_width_aligned();
  assert_that(checked_rem(std::uint64_t{size}, packet_bytes) == 0, "size % fetch_network_width_aligned == 0");
  assert_that(checked_rem(std::uint64_t{config.num_slices}, partition_distance) == 0,
              "num_slices % partition_distance == 0");
  Result<FetchParams> fetch =
      fetch_params_for_sfr(source, size, partition_distance, zero_point, config.fetch_network_width_in_words(), false);
  if (!fetch) return std::unexpected(std::move(fetch.error()));
  if (checked_rem(std::uint32_t{rf_offset}, config.mac_width) != 0) {
    return fail(fmt::format("rf_offset {} % mac_width {} == 0", rf_offset, config.mac_width));
  }
  if (std::uint64_t{rf_offset} + rf_size > config.register_file_size) {
    return fail(fmt::format("rf_offset {} + rf_size {} <= reg_size {}", rf_offset, rf_size, config.register_file_size));
  }
  if (checked_rem(std::uint64_t{rf_size}, packet_bytes) != 0) {
    return fail(fmt::format("rf_size {} % rf_words_width {} == 0", rf_size, packet_bytes));
  }
  return RegisterFileLoad{.fetch = std::move(*fetch), .rf_offset = rf_offset, .rf_size = rf_size, .extra = extra};
}

std::optional<DpeParams> DpeParams::create(DpeSelector selector, std::uint8_t shift, std::uint64_t first,
                                           std::uint64_t second) {
  const std::optional<std::uint32_t> base0 = try_convert<std::uint32_t>(first);
  const std::optional<std::uint32_t> base1 = try_convert<std::uint32_t>(second);
  if (!base0 || !base1) return std::nullopt;
  return DpeParams(selector, shift, *base0, *base1);
}

}  // namespace npu
