/*
 * Pins the built-in configurations that config_by_npu_id hands out. BUILTINS pairs an id with
 * expected field values and sizes; one test compares a looked-up record with its row, through
 * fields and accessors, and another runs validate() on the same ids. differing_fields serves the
 * test that bounds how far a variant may drift from dunmar. The remaining tests cover dunmar's
 * defaults and the lookup itself: spelling, near misses and the identity of the returned pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

// What sets each built-in apart, and the sizes that follow from its fields.
struct BuiltinCase {
  std::string_view npu_id;
  std::uint32_t num_pe;
  std::uint32_t num_slices;
  std::uint32_t num_registers;
  std::uint32_t num_operands;
  std::uint32_t num_tasks;
  std::uint32_t size_actual_sram_slice;
  std::uint32_t size_instruction_memory;
  std::uint32_t profiling_frequency_in_mhz;
  std::uint32_t max_dram_bandwidth_per_pe;
  std::uint32_t int_acc_width;
  std::uint32_t max_dram_access_width;
  std::uint32_t valid_length;
  ConfigVersion version;
  // From here to the end the values are compared with accessor results, not stored fields, so a
  // row also pins the formulas behind them.
  Architecture architecture;
  // dunmar-b0 expects dunmar's 2048 although its max_dram_access_width is 256 instead of 32, so
  // the alignment must not follow that field.
  std::uint64_t dram_alignment;
  // One slice times the slice count: for dunmar 262144 * 64 = 16777216. 1dpes has a single slice,
  // so both columns hold 262144.
  std::uint64_t size_actual_sram;
  // Built from the address window of a slice, which may be wider than its memory: for dunmar
  // 1048576 * 64 = 67108864.
  std::uint64_t size_sram_address_space;
  std::uint64_t mac_width_in_words;
  std::uint64_t shift_register_width_in_words;
  std::uint64_t fetch_network_width_in_words;
  std::uint64_t sfr_io_width_in_words;
  std::uint64_t te_io_width_in_words;
  std::uint64_t ve_max_access_width_in_words;
  // 32 in each row, but for different reasons: on Veltrina it comes from int_acc_width, which is
  // 32 there; elsewhere it is 32 whatever int_acc_width says.
  std::uint32_t te_buffer_width;
  std::uint64_t num_accumulator_entries;
};

// Rows are filled by position, in the order of the members above. A member added or moved in
// BuiltinCase must be added or moved in each row too, because neighbours of the same integer type
// would swap without a compile error.
const BuiltinCase BUILTINS[] = {
    {"dunmar", 2,        64,       32, 4, 7, 262144, 262144, 1000, 32, 0, 32, 184, {1, 0, 0}, Architecture::RadezoZ0,
     2048,     16777216, 67108864, 4,  6, 2, 1,      1,      1,    32, 16},
    {"dunmar-2pe",           1,    128,      32,        4, 7, 262144, 262144, 1000, 32, 0,  32, 184, {1, 0, 0},
     Architecture::RadezoZ0, 4096, 33554432, 134217728, 4, 6, 2,      1,      1,    1,  32, 16},
    {"veltrina", 8,        64,         64,        4,
     7,          524288,   1073741824, 1000,      256,
     32,         256,      216,        {1, 0, 3}, Architecture::Veltrina,
     512,        33554432, 268435456,  8,         12,
     4,          1,        1,          4,         32,
     32},
    {"veltrina-2pe",         8,    128,      64,        4, 7,  524288, 1073741824, 1000, 512, 32, 256, 216, {1, 0, 3},
     Architecture::Veltrina, 1024, 67108864, 536870912, 8, 12, 4,      1,          1,    4,   32, 32},
    {"veltrina-4pe",
     8,
     256,
     64,
     4,
     7,
     524288,
     1073741824,
     1000,
     1024,
     32,
     256,
     216,
     {1, 0, 3},
     Architecture::Veltrina,
     2048,
     134217728,
     1073741824,
     8,
     12,
     4,
     1,
     1,
     4,
     32,
     32},
    {"dunmar-b0", 2,        64,       32,        8,
     1,           262144,   262144,   1000,      32,
     0,           256,      184,      {1, 0, 0}, Architecture::VuridiZ0,
     2048,        16777216, 67108864, 4,         6,
     2,           1,        1,        1,         32,
     16},
    {"dunmar-b0-2pe",        1,    128,      32,        8, 1, 262144, 262144, 1000, 32, 0,  256, 184, {1, 0, 0},
     Architecture::VuridiZ0, 4096, 33554432, 134217728, 4, 6, 2,      1,      1,    1,  32, 16},
    {"16dpes", 1,        16,       32, 4, 7, 1048576, 262144, 60, 16, 0, 32, 184, {1, 0, 0}, Architecture::RadezoZ0,
     512,      16777216, 16777216, 4,  6, 2, 1,       1,      1,  32, 16},
    {"8dpes", 1,       8,       32, 4, 7, 1048576, 262144, 100, 32, 0, 32, 184, {1, 0, 0}, Architecture::RadezoZ0,
     256,     8388608, 8388608, 4,  6, 2, 1,       1,      1,   32, 16},
    {"4dpes", 2,       4,       32, 4, 7, 262144, 262144, 100, 32, 0, 32, 184, {1, 0, 0}, Architecture::RadezoZ0,
     128,     1048576, 4194304, 4,  6, 2, 1,      1,      1,   32, 16},
    {"1dpes", 2,      1,       32, 4, 7, 262144, 262144, 100, 32, 0, 32, 184, {1, 0, 0}, Architecture::RadezoZ0,
     32,      262144, 1048576, 4,  6, 2, 1,      1,      1,   32, 16},
};

// The names of the fields in which two records differ, in field order.
std::vector<std::string> differing_fields(const Config& a, const Config& b) {
  std::vector<std::string> names;
// The .def file supplies the fields through this macro, so a field added there is compared without
// touching this function. Only the name is used here; type, offset and fallback are ignored.
#define NPU_CONFIG_FIELD(name, type, offset, fallback) \
  if (a.name != b.name) names.push_back(#name);
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD
  return names;
}

TEST(BuiltinConfigs, HoldTheirValuesAndDerivedSizes) {
  for (const BuiltinCase& want : BUILTINS) {
    SCOPED_TRACE(want.npu_id);
    const Config* config = config_by_npu_id(want.npu_id);
    // Must be fatal, as the lines below dereference the pointer. It ends the whole test, so rows
    // after an unknown id go unchecked.
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->num_pe, want.num_pe);
    EXPECT_EQ(config->num_slices, want.num_slices);
    EXPECT_EQ(config->num_registers, want.num_registers);
    EXPECT_EQ(config->num_operands, want.num_operands);
    EXPECT_EQ(config->num_tasks, want.num_tasks);
    EXPECT_EQ(config->size_actual_sram_slice, want.size_actual_sram_slice);
    EXPECT_EQ(config->size_instruction_memory, want.size_instruction_memory);
    EXPECT_EQ(config->profiling_frequency_in_mhz, want.profiling_frequency_in_mhz);
    EXPECT_EQ(config->max_dram_bandwidth_per_pe, want.max_dram_bandwidth_per_pe);
    EXPECT_EQ(config->int_acc_width, want.int_acc_width);
    EXPECT_EQ(config->max_dram_access_width, want.max_dram_access_width);
    EXPECT_EQ(config->valid_length, want.valid_length);
    EXPECT_EQ(config->version, want.version);
    EXPECT_EQ(config->architecture(), want.architecture);
    EXPECT_EQ(config->dram_alignment(), want.dram_alignment);
    EXPECT_EQ(config->size_actual_sram(), want.size_actual_sram);
    EXPECT_EQ(config->size_sram_address_space(), want.size_sram_address_space);
    EXPECT_EQ(config->mac_width_in_words(), want.mac_width_in_words);
    EXPECT_EQ(config->shift_register_width_in_words(), want.shift_register_width_in_words);
    EXPECT_EQ(config->fetch_network_width_in_words(), want.fetch_network_width_in_words);
    EXPECT_EQ(config->sfr_io_width_in_words(), want.sfr_io_width_in_words);
    EXPECT_EQ(config->te_io_width_in_words(), want.te_io_width_in_words);
    EXPECT_EQ(config->ve_max_access_width_in_words(), want.ve_max_access_width_in_words);
    EXPECT_EQ(config->te_buffer_width(), want.te_buffer_width);
    EXPECT_EQ(config->num_accumulator_entries(), want.num_accumulator_entries);
  }
}

TEST(BuiltinConfigs, PassValidation) {
  for (const BuiltinCase& want : BUILTINS) {
    const Config* config = config_by_npu_id(want.npu_id);
    ASSERT_NE(config, nullptr) << want.npu_id;
    try {
      // Throws FatalError at a broken rule. Catching it per row turns it into an ordinary failure
      // that names the id, and the loop goes on to the next row.
      config->validate();
    } catch (const FatalError& error) {
      ADD_FAILURE() << want.npu_id << ": " << error.message();
    }
  }
}

TEST(BuiltinConfigs, DunmarTakesUnsetOptionalFieldsFromTheDefaults) {
  EXPECT_EQ(dunmar_config().max_dram_access_width, 32u);
  EXPECT_EQ(dunmar_config().int_acc_width, 0u);
  EXPECT_EQ(dunmar_config().num_slices_per_pe, 64u);
}

TEST(BuiltinConfigs, VariantsOfDunmarDifferOnlyInTheirOwnFields) {
  const Config& dunmar = dunmar_config();
  const Config& two_pe = *config_by_npu_id("dunmar-2pe");
  // Compares the whole list, so a variant that changes one field too many fails just like one that
  // changes too few. The names come in field order.
  EXPECT_EQ(differing_fields(dunmar, two_pe),
            (std::vector<std::string>{"num_pe", "num_slices", "num_control_networks", "num_data_memory_networks",
                                      "tu_wait_completion_cycles"}));
  // The list above only proves that these fields differ from dunmar; their values are not in
  // BUILTINS, so they are pinned here.
  EXPECT_EQ(two_pe.num_control_networks, 8u);
  EXPECT_EQ(two_pe.num_data_memory_networks, 8u);
  EXPECT_EQ(two_pe.tu_wait_completion_cycles, 300u);

  const Config& b0 = *config_by_npu_id("dunmar-b0");
  EXPECT_EQ(differing_fields(dunmar, b0),
            (std::vector<std::string>{"num_operands", "num_tasks", "operand_queue_depth", "io_queue_depth",
                                      "architecture_id", "max_dram_access_width"}));
  EXPECT_EQ(b0.operand_queue_depth, 32u);
  EXPECT_EQ(b0.io_queue_depth, 7u);
  // Id 2 is what makes architecture() return the VuridiZ0 expected in the table.
  EXPECT_EQ(b0.architecture_id, 2u);
}

TEST(BuiltinConfigs, LookupIgnoresCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"DUNMAR-B0", "dunmar-b0"},       {"Dunmar-b0", "dunmar-b0"}, {"VELTRINA-4PE", "veltrina-4pe"},
      {"vElTrInA-4pE", "veltrina-4pe"}, {"1DPES", "1dpes"},         {"Dunmar", "dunmar"}};
  for (const auto& [spelled, npu_id] : cases) {
    const Config* found = config_by_npu_id(spelled);
    // Needed beside the comparison below, which would also hold if both lookups returned null.
    EXPECT_NE(found, nullptr) << spelled;
    EXPECT_EQ(found, config_by_npu_id(npu_id)) << spelled;
  }
}

TEST(BuiltinConfigs, LookupMatchesOnlyWholeIds) {
  // Near misses: surrounding blanks, a file extension, the empty id, a cut or extended id, and
  // bytes outside ASCII. The last one gives its length explicitly, because a view built from the
  // literal alone would stop before the NUL and match dunmar.
  const std::string_view cases[] = {" dunmar",
                                    "dunmar ",
                                    "dunmar.yaml",
                                    "",
                                    "1dpe",
                                    "dunmar-",
                                    "dunmar-b0-2pe-",
                                    "dunmar\xC3\x9F",
                                    "d\xFFnmar",
                                    "\xE2\x84\xAA",
                                    std::string_view("dunmar\0", 7)};
  for (std::string_view npu_id : cases) EXPECT_EQ(config_by_npu_id(npu_id), nullptr) << npu_id;
}

TEST(BuiltinConfigs, LookupReturnsTheSameRecordEveryTime) {
  // Compares addresses, not contents: a lookup that built a fresh record per call would fail here.
  EXPECT_EQ(config_by_npu_id("veltrina"), config_by_npu_id("veltrina"));
  EXPECT_EQ(config_by_npu_id("dunmar"), &dunmar_config());
}

}  // namespace
}  // namespace npu
