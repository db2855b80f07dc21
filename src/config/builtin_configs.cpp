// The eleven hardware configurations carried inside the library, each as the
// YAML text of the configuration format and built into a record on first use.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/fatal.hpp"
#include "util/once.hpp"

namespace npu {

namespace {

// Each text lists only the keys it sets; the reader gives the rest their
// defaults.
constexpr std::string_view DUNMAR_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 64
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
num_slices_per_pe: 64
)yaml";

constexpr std::string_view DUNMAR_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 128
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
num_slices_per_pe: 64
)yaml";

constexpr std::string_view VELTRINA_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 64
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 256
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

constexpr std::string_view VELTRINA_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 128
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 512
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

constexpr std::string_view VELTRINA_4PE_YAML = R"yaml(version:
  - 1
  - 0
  - 3
valid_length: 216
num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 256
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 1024
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

constexpr std::string_view DUNMAR_B0_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 64
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

constexpr std::string_view DUNMAR_B0_2PE_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 128
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";

constexpr std::string_view DPES_16_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 16
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 60
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 16
)yaml";

constexpr std::string_view DPES_8_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 8
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

constexpr std::string_view DPES_4_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 4
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

constexpr std::string_view DPES_1_YAML = R"yaml(version:
  - 1
  - 0
  - 0
valid_length: 184
num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 1
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
)yaml";

struct BuiltinConfig {
  std::string_view npu_id;
  std::string_view file_name;  // named in the message of a text that fails to read
  std::string_view text;
  OnceCell<Config> record;
};

constinit BuiltinConfig BUILTINS[] = {
    {"dunmar", "dunmar", DUNMAR_YAML, {}},
    {"dunmar-2pe", "dunmar-2pe", DUNMAR_2PE_YAML, {}},
    {"veltrina", "veltrina", VELTRINA_YAML, {}},
    {"veltrina-2pe", "veltrina-2pe", VELTRINA_2PE_YAML, {}},
    {"veltrina-4pe", "veltrina-4pe", VELTRINA_4PE_YAML, {}},
    {"dunmar-b0", "dunmar-b0", DUNMAR_B0_YAML, {}},
    {"dunmar-b0-2pe", "dunmar-b0-2pe", DUNMAR_B0_2PE_YAML, {}},
    {"16dpes", "16dpes", DPES_16_YAML, {}},
    {"8dpes", "8dpes", DPES_8_YAML, {}},
    {"4dpes", "4dpes", DPES_4_YAML, {}},
    {"1dpes", "1dpe", DPES_1_YAML, {}},
};

// The shortest and the longest npu id: nothing outside can match.
constexpr std::size_t MIN_NPU_ID_LENGTH = 5;
constexpr std::size_t MAX_NPU_ID_LENGTH = 13;

const Config& built(BuiltinConfig& builtin) {
  return builtin.record.get_or_init([&builtin] {
    auto config = config_from_yaml_text(builtin.text);
    if (!config) fatal("fail to embed {}.yaml: {}", builtin.file_name, config.error());
    return *config;
  });
}

// Every npu id is ASCII, and no character outside ASCII lower-cases to one of
// the letters the ids use, so ASCII lower-casing decides a match exactly as
// full Unicode lower-casing would; other bytes pass through and match nothing.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

const Config* config_by_npu_id(std::string_view npu_id) {
  if (npu_id.size() < MIN_NPU_ID_LENGTH || npu_id.size() > MAX_NPU_ID_LENGTH) return nullptr;
  const std::string lower = ascii_lower(npu_id);
  for (BuiltinConfig& builtin : BUILTINS) {
    if (builtin.npu_id == lower) return &built(builtin);
  }
  return nullptr;
}

const Config& dunmar_config() { return built(BUILTINS[0]); }

}  // namespace npu
