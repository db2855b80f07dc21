#pragma once
// The hardware configuration record. The process holds exactly one, reached
// through global_config(): loaded on first use (a YAML file or a built-in
// configuration named in the environment, else the built-in `dunmar`) and
// never changed afterwards. Fields are read directly; sizes derived from
// several fields have accessors below. Every product is formed in 64 bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/yaml.hpp"

namespace npu {

// Major, minor, patch of the configuration format.
using ConfigVersion = std::array<std::uint32_t, 3>;

// The chip generation selected by `architecture_id`.
enum class Architecture : std::uint8_t { RadezoZ0, Veltrina, VuridiZ0, Id1000 };

// True for the first generation (RadezoZ0, VuridiZ0, Id1000).
bool is_dunmar(Architecture architecture);
void debug_fmt(DebugOut& out, Architecture architecture);

inline constexpr std::uint32_t DUNMAR_INSTRUCTION_ADDR_BIT_LEN = 20;
inline constexpr std::size_t CONFIG_NUM_FIELDS = 50;
inline constexpr std::size_t CONFIG_NUM_REQUIRED_FIELDS = 42;

struct Config {
#define NPU_CONFIG_FIELD(name, type, offset, fallback) type name;
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD

  bool operator==(const Config&) const = default;

  // SRAM bytes that exist in one PE.
  std::uint64_t size_actual_sram() const;
  // The data-memory address space of one PE.
  std::uint64_t size_sram_address_space() const;
  // The alignment of every DRAM allocation: size_dram_bulk × num_slices.
  std::uint64_t dram_alignment() const;
  std::uint64_t num_accumulator_entries() const;
  // (mac_height ÷ n) × accumulator_size; 0 when n exceeds mac_height; n = 0 is fatal.
  std::uint64_t accumulator_entries_per_group(std::uint64_t n) const;
  // Sizes in SRAM words of sram_access_width bytes; a zero word width is fatal.
  std::uint64_t mac_width_in_words() const;
  std::uint64_t shift_register_width_in_words() const;
  std::uint64_t fetch_network_width_in_words() const;
  std::uint64_t fetch_network_width_aligned() const;
  std::uint64_t sfr_io_width_in_words() const;
  std::uint64_t te_io_width_in_words() const;
  std::uint64_t ve_max_access_width_in_words() const;
  // Levels of the dot-product engine's lookup table, whatever the configuration.
  static constexpr std::uint64_t num_table_levels() { return 256; }
  // int_acc_width on Veltrina, mac_width on the first generation.
  std::uint32_t te_buffer_width() const;
  // Fatal "invalid architecture id: {}" for an id other than 0, 1, 2, 1000.
  Architecture architecture() const;

  // The rules every configuration must keep; the first broken one is fatal.
  void validate() const;
};

// The host receives the record byte for byte, so its C layout is fixed.
static_assert(sizeof(Config) == 216);
static_assert(alignof(Config) == 8);
#define NPU_CONFIG_FIELD(name, type, offset, fallback) \
  static_assert(offsetof(Config, name) == (offset), "host offset of " #name);
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD

// The field names in field order (also the YAML keys).
extern const std::array<std::string_view, CONFIG_NUM_FIELDS> CONFIG_FIELD_NAMES;

// The multi-line text form: "Config {\n    num_pe: 2,\n ... }".
void debug_fmt(DebugOut& out, const Config& config);

// Reads a record by the YAML rules of the configuration format.
std::expected<Config, yaml::Error> config_from_yaml_text(std::string_view text);
std::expected<Config, yaml::Error> config_from_yaml(const yaml::Node& node);
// A mapping with all 50 keys in field order.
yaml::Node config_to_yaml(const Config& config);

// The built-in configuration of an npu id (matched without regard to case),
// or nothing.
const Config* config_by_npu_id(std::string_view npu_id);
// The built-in `dunmar`, the default and the base of a configuration file.
const Config& dunmar_config();

// The configuration format this build reads; a file must be of version 1.0.x.
inline constexpr std::string_view CURRENT_CONFIG_VERSION = "1.0.0";

// The process-wide configuration, loaded on the first call. A failed first
// load is fatal, and so is every later call.
const Config& global_config();

// Chooses, loads and checks the configuration named by NPU_GLOBAL_CONFIG_PATH
// or else ZEK_CONFIG_PATH (the built-in `dunmar` when neither is set); every
// failure is fatal. global_config() runs it once.
Config init_global_config();
// A configuration file laid over the built-in `dunmar`, or else the built-in
// configuration whose npu id the value is. An incompatible file version is
// fatal, not a report.
Result<Config> load_config(std::string_view value);
// Fatal unless the version is 1.0.x.
void check_config_version(const ConfigVersion& version);

}  // namespace npu
