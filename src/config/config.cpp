#include "config/config.hpp"

#include <bit>

#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

using yaml::Error;
using yaml::Node;

// Products of two 32-bit fields, formed in 64 bits.
std::uint64_t wide_mul(std::uint32_t a, std::uint32_t b) {
  return checked_mul(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
}

std::uint64_t in_words(std::uint64_t bytes, std::uint32_t sram_access_width) {
  return checked_div(bytes, static_cast<std::uint64_t>(sram_access_width));
}

std::expected<void, Error> read_value(const Node& node, std::uint32_t& out) {
  auto value = yaml::read_u32(node);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

std::expected<void, Error> read_value(const Node& node, std::uint64_t& out) {
  auto value = yaml::read_u64(node);
  if (!value) return std::unexpected(std::move(value.error()));
  out = *value;
  return {};
}

std::expected<void, Error> read_value(const Node& node, ConfigVersion& out) {
  auto value = yaml::read_u32_array(node, out.size());
  if (!value) return std::unexpected(std::move(value.error()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(*value, i);
  return {};
}

Node write_value(std::uint32_t value) { return Node::integer(value); }
Node write_value(std::uint64_t value) { return Node::integer(value); }
Node write_value(const ConfigVersion& version) {
  std::vector<Node> items;
  for (std::uint32_t part : version) items.push_back(Node::integer(part));
  return Node::sequence(std::move(items));
}

using FieldReader = std::expected<void, Error> (*)(const Node& node, Config& config);

// One reader per field, indexed like CONFIG_FIELD_NAMES.
constexpr std::array<FieldReader, CONFIG_NUM_FIELDS> FIELD_READERS = {
#define NPU_CONFIG_FIELD(name, type, offset, fallback) \
  [](const Node& node, Config& config) { return read_value(node, config.name); },
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
};

// The record that reading starts from: the optional fields at their defaults.
constexpr Config DEFAULTS = {
#define NPU_CONFIG_FIELD(name, type, offset, fallback) .name = fallback,
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
};

constexpr yaml::RecordShape CONFIG_SHAPE{"struct Config", CONFIG_FIELD_NAMES, CONFIG_NUM_REQUIRED_FIELDS};

}  // namespace

const std::array<std::string_view, CONFIG_NUM_FIELDS> CONFIG_FIELD_NAMES = {
#define NPU_CONFIG_FIELD(name, type, offset, fallback) #name,
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
};

bool is_dunmar(Architecture architecture) { return architecture != Architecture::Veltrina; }

void debug_fmt(DebugOut& out, Architecture architecture) {
  switch (architecture) {
    case Architecture::RadezoZ0: out.write("RadezoZ0"); return;
    case Architecture::Veltrina: out.write("Veltrina"); return;
    case Architecture::VuridiZ0: out.write("VuridiZ0"); return;
    case Architecture::Id1000: out.write("Id1000"); return;
  }
}

std::uint64_t Config::size_actual_sram() const { return wide_mul(size_actual_sram_slice, num_slices); }

std::uint64_t Config::size_sram_address_space() const { return wide_mul(size_sram_slice_address_space, num_slices); }

std::uint64_t Config::dram_alignment() const { return wide_mul(size_dram_bulk, num_slices); }

std::uint64_t Config::num_accumulator_entries() const { return wide_mul(mac_height, accumulator_size); }

std::uint64_t Config::accumulator_entries_per_group(std::uint64_t n) const {
  return checked_mul(checked_div(static_cast<std::uint64_t>(mac_height), n),
                     static_cast<std::uint64_t>(accumulator_size));
}

std::uint64_t Config::mac_width_in_words() const { return in_words(mac_width, sram_access_width); }

std::uint64_t Config::shift_register_width_in_words() const {
  return in_words(shift_register_width, sram_access_width);
}

std::uint64_t Config::fetch_network_width_in_words() const { return in_words(fetch_network_width, sram_access_width); }

std::uint64_t Config::fetch_network_width_aligned() const {
  return checked_mul(fetch_network_width_in_words(), static_cast<std::uint64_t>(sram_access_width));
}

std::uint64_t Config::sfr_io_width_in_words() const {
  // Rounded up; with both widths 0 the subtraction itself overflows.
  const auto width = static_cast<std::uint64_t>(sram_access_width);
  return checked_div(checked_sub(checked_add(static_cast<std::uint64_t>(sfr_io_width), width), std::uint64_t{1}),
                     width);
}

std::uint64_t Config::te_io_width_in_words() const { return in_words(te_io_width, sram_access_width); }

std::uint64_t Config::ve_max_access_width_in_words() const {
  return in_words(wide_mul(ve_max_access_width, 4), sram_access_width);
}

std::uint32_t Config::te_buffer_width() const {
  return architecture() == Architecture::Veltrina ? int_acc_width : mac_width;
}

Architecture Config::architecture() const {
  switch (architecture_id) {
    case 0: return Architecture::RadezoZ0;
    case 1: return Architecture::Veltrina;
    case 2: return Architecture::VuridiZ0;
    case 1000: return Architecture::Id1000;
    default: fatal("invalid architecture id: {}", architecture_id);
  }
}

void Config::validate() const {
  assert_that(num_pe >= 1, "self.num_pe >= 1");
  assert_that(std::has_single_bit(num_slices), "self.num_slices.is_power_of_two()");
  assert_that(std::has_single_bit(num_operands), "self.num_operands.is_power_of_two()");
  assert_eq(checked_rem(mac_width, 4u), 0u);
  assert_that(mac_width >= 1 && mac_width <= shift_register_width,
              "self.mac_width >= 1 && self.mac_width <= self.shift_register_width");
  assert_that(sram_access_width >= 1 && sram_access_width <= mac_width,
              "self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width");
  assert_eq(checked_rem(mac_width, sram_access_width), 0u);
  assert_that(std::has_single_bit(mac_height), "self.mac_height.is_power_of_two()");
  assert_eq(checked_rem(fetch_network_width, sram_access_width), 0u);
  // A fetch network narrower than one SRAM word leaves a zero divisor here.
  assert_eq(checked_rem(mac_width, checked_div(fetch_network_width, sram_access_width)), 0u);
  assert_eq(checked_rem(num_slices, num_data_memory_networks), 0u);

  switch (architecture()) {
    case Architecture::Veltrina:
      // Each slice's address window maps its physical pages onto virtual ones.
      assert_eq(static_cast<std::uint64_t>(size_sram_slice_address_space),
                checked_mul(static_cast<std::uint64_t>(checked_div(size_actual_sram_slice, physical_pages)),
                            static_cast<std::uint64_t>(virtual_pages)));
      assert_eq(checked_rem(num_slices, num_slices_per_pe), 0u);
      break;
    case Architecture::RadezoZ0:
    case Architecture::VuridiZ0:
    case Architecture::Id1000:
      // Instruction addresses of the first generation are 20 bits wide.
      assert_that(size_instruction_memory <= (std::uint32_t{1} << DUNMAR_INSTRUCTION_ADDR_BIT_LEN),
                  "self.size_instruction_memory() <= (1 << DUNMAR_INSTRUCTION_ADDR_BIT_LEN)");
      break;
  }

  assert_that(size_dram_bulk <= max_dram_access_width, "self.size_dram_bulk() <= self.max_dram_access_width()");

  // Values that the rules above let through but that the rest of the system
  // cannot work with: the DRAM granule and the I/O alignment are divisors of
  // DRAM addresses and profile rings; task indexes are 8-bit; a task word's
  // operand-count field stays clear of its entry only up to 64 operands;
  // register fields decode only for 2 to 256 registers; and completion ids are
  // 8-bit, which bounds the tag width.
  assert_that(size_dram_bulk >= 1, "self.size_dram_bulk() >= 1");
  assert_that(io_alignment >= 1, "self.io_alignment() >= 1");
  assert_that(num_tasks >= 1 && num_tasks <= 256, "self.num_tasks() >= 1 && self.num_tasks() <= 256");
  assert_that(num_operands <= 64, "self.num_operands() <= 64");
  assert_that(num_registers >= 2 && num_registers <= 256, "self.num_registers() >= 2 && self.num_registers() <= 256");
  assert_that(completion_tag_width <= 7, "self.completion_tag_width() <= 7");
}

void debug_fmt(DebugOut& out, const Config& config) {
  DebugStruct record = out.debug_struct("Config");
#define NPU_CONFIG_FIELD(name, type, offset, fallback) record.field(#name, config.name);
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
  record.finish();
}

std::expected<Config, Error> config_from_yaml(const Node& node) {
  Config config = DEFAULTS;
  auto read = yaml::read_record(node, CONFIG_SHAPE, [&config](std::size_t field, const Node& value) {
    return at(FIELD_READERS, field)(value, config);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

std::expected<Config, Error> config_from_yaml_text(std::string_view text) {
  auto node = yaml::parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return config_from_yaml(*node);
}

Node config_to_yaml(const Config& config) {
  std::vector<Node::Entry> entries;
  entries.reserve(CONFIG_NUM_FIELDS);
#define NPU_CONFIG_FIELD(name, type, offset, fallback) \
  entries.emplace_back(Node::scalar(#name), write_value(config.name));
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
  return Node::mapping(std::move(entries));
}

}  // namespace npu
