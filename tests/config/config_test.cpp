/*
 * Tests a Config record through its forms and rules: reading from YAML, writing back, the printed
 * form, the derived sizes, validate() and the version check. Most cases start from a copy of a
 * built-in record, change a field or a YAML node, and compare the outcome with an exact value or
 * message. The node helpers take their tree by value, so the source tree stays usable. Errors
 * raised as FatalError are turned into text by fatal_message, while the YAML reader returns
 * std::expected and goes through read_error.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/fatal_message.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

using yaml::Node;

// Kept by hand: a built-in added elsewhere is not covered by the round-trip test until its id is
// listed here.
constexpr std::string_view BUILTIN_NPU_IDS[] = {"dunmar",       "dunmar-2pe", "veltrina",      "veltrina-2pe",
                                                "veltrina-4pe", "dunmar-b0",  "dunmar-b0-2pe", "16dpes",
                                                "8dpes",        "4dpes",      "1dpes"};

const Config& builtin(std::string_view npu_id) {
  const Config* config = config_by_npu_id(npu_id);
  if (config == nullptr) ADD_FAILURE() << "no built-in " << npu_id;
  // Returning dunmar for an unknown id keeps the reference valid and lets the test finish; the
  // failure is already recorded.
  return config != nullptr ? *config : dunmar_config();
}

// The message of the FatalError that `body` raises, or a note that it raised none.
using npu::testing::fatal_message;

std::string read_error(const std::expected<Config, yaml::Error>& result) {
  // Calling error() on a result that holds a value is undefined, so success gets a text of its
  // own, which matches no expected message.
  return result ? std::string("(read without error)") : result.error().message;
}

Node without_keys(Node node, std::initializer_list<std::string_view> keys) {
  // The node was taken by value, so erasing entries changes the copy and the caller's tree can be
  // used again. A key that is not present is passed over silently.
  std::erase_if(node.entries(), [&](const Node::Entry& entry) {
    return std::find(keys.begin(), keys.end(), entry.first.text()) != keys.end();
  });
  return node;
}

Node with_entry(Node node, std::string_view key, Node value) {
  // Appends without looking for the key, so an existing one then stands in the mapping twice. The
  // duplicate-field test relies on that.
  node.entries().emplace_back(Node::scalar(std::string(key)), std::move(value));
  return node;
}

// The first `count` field values of a record, as the sequence form.
Node as_sequence(const Config& config, std::size_t count) {
  std::vector<Node> items;
  const Node mapping = config_to_yaml(config);
  for (const auto& [key, value] : mapping.entries()) {
    if (items.size() < count) items.push_back(value);
  }
  return Node::sequence(std::move(items));
}

TEST(ConfigYamlReader, NamesTheFirstMissingRequiredField) {
  const Node full = config_to_yaml(dunmar_config());
  EXPECT_EQ(read_error(config_from_yaml(without_keys(full, {"valid_length"}))), "missing field `valid_length`");
  // Both keys are gone, and the reader names num_pe because it comes first in the record, whatever
  // order the keys are listed in here.
  EXPECT_EQ(read_error(config_from_yaml(without_keys(full, {"num_slices", "num_pe"}))), "missing field `num_pe`");
  EXPECT_EQ(read_error(config_from_yaml(without_keys(full, {"version"}))), "missing field `version`");
}

TEST(ConfigYamlReader, GivesAbsentOptionalFieldsTheirDefaults) {
  // Veltrina is used because some of its optional fields differ from the defaults: int_acc_width
  // is 32 and max_dram_access_width 256. Once removed, they must come back as 0 and 32.
  const Config& veltrina = builtin("veltrina");
  const Node node =
      without_keys(config_to_yaml(veltrina),
                   {"int_acc_width", "fp_acc_width", "sub_fetch_network_width", "ve_register_file_cache_size",
                    "physical_pages", "virtual_pages", "max_dram_access_width", "num_slices_per_pe"});
  auto config = config_from_yaml(node);
  ASSERT_TRUE(config) << config.error().message;
  Config expected = veltrina;
  expected.int_acc_width = 0;
  expected.fp_acc_width = 0;
  expected.sub_fetch_network_width = 0;
  expected.ve_register_file_cache_size = 0;
  expected.physical_pages = 0;
  expected.virtual_pages = 0;
  expected.max_dram_access_width = 32;
  expected.num_slices_per_pe = 64;
  EXPECT_EQ(*config, expected);
}

TEST(ConfigYamlReader, SkipsKeysThatNameNoField) {
  // Field names are matched by exact case. Were Num_PE taken for num_pe, the read would fail as a
  // duplicate or yield 9 instead of 2.
  Node node = with_entry(config_to_yaml(dunmar_config()), "Num_PE", Node::integer(9));
  // A nested value checks that the whole subtree of an unknown key is skipped, not just a scalar.
  node = with_entry(std::move(node), "no_such_key",
                    Node::sequence({Node::scalar("x"), Node::mapping({{Node::scalar("a"), Node::null()}})}));
  auto config = config_from_yaml(node);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, dunmar_config());
}

TEST(ConfigYamlReader, RejectsAFieldGivenTwice) {
  // The second value equals dunmar's own num_pe of 2; repeating a field is refused even when the
  // values agree.
  const Node node = with_entry(config_to_yaml(dunmar_config()), "num_pe", Node::integer(2));
  EXPECT_EQ(read_error(config_from_yaml(node)), "duplicate field `num_pe`");
}

TEST(ConfigYamlReader, ReadsTheSequenceForm) {
  // The first 42 fields, up to valid_length, are required and the last 8 are optional. With 41
  // values the sequence ends after version, and the message counts all 50 fields.
  EXPECT_EQ(read_error(config_from_yaml(as_sequence(builtin("veltrina"), 41))),
            "invalid length 41, expected struct Config with 50 elements");

  auto config = config_from_yaml(as_sequence(builtin("veltrina"), 42));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->valid_length, 216u);
  const std::uint32_t optional_fields[] = {config->int_acc_width,           config->fp_acc_width,
                                           config->sub_fetch_network_width, config->ve_register_file_cache_size,
                                           config->physical_pages,          config->virtual_pages,
                                           config->max_dram_access_width,   config->num_slices_per_pe};
  EXPECT_EQ(std::vector<std::uint32_t>(std::begin(optional_fields), std::end(optional_fields)),
            (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 32, 64}));

  auto all = config_from_yaml(as_sequence(builtin("veltrina"), 50));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, builtin("veltrina"));
}

TEST(ConfigYamlReader, ChecksEachValueAgainstItsFieldsWidth) {
  const Node base = config_to_yaml(dunmar_config());
  // Starts from a fresh copy of base each time, so one bad value cannot affect the next check.
  // set() replaces the existing entry; with_entry would produce a duplicate and fail for the wrong
  // reason.
  auto set = [&](std::string_view key, Node value) {
    Node node = base;
    node.set(key, std::move(value));
    return config_from_yaml(node);
  };
  // 17179869184 is 2^34, beyond 32 bits. size_dram can hold it, while the same number is refused
  // for num_slices below.
  auto big_dram = set("size_dram", Node::integer(17179869184));
  ASSERT_TRUE(big_dram) << big_dram.error().message;
  EXPECT_EQ(big_dram->size_dram, 17179869184u);

  EXPECT_FALSE(set("num_slices", Node::integer(17179869184)));
  EXPECT_FALSE(set("num_pe", Node::scalar("-1")));
  EXPECT_FALSE(set("num_pe", Node::scalar("2", false)));
  EXPECT_FALSE(set("version", Node::sequence({Node::integer(1), Node::integer(0)})));
  const auto version_text = set("version", Node::scalar("1.0.0"));
  EXPECT_NE(read_error(version_text).find("an array of length 3"), std::string::npos) << read_error(version_text);
}

TEST(ConfigYamlReader, RejectsTextsThatHoldNoRecord) {
  // Valid YAML whose root is null, a number or a text: it parses, and the record reader refuses it
  // by naming the type it wanted.
  for (std::string_view text : {"~", "42", "just text"}) {
    const auto result = config_from_yaml_text(text);
    EXPECT_NE(read_error(result).find("struct Config"), std::string::npos) << text << ": " << read_error(result);
  }
  EXPECT_FALSE(config_from_yaml_text(""));
  EXPECT_FALSE(config_from_yaml_text("num_pe: 1\n---\nnum_pe: 2\n"));
  // Reading a text directly is stricter than loading a file over dunmar, where the last of two
  // equal keys wins.
  EXPECT_EQ(read_error(config_from_yaml_text("num_pe: 1\nnum_pe: 2\n")), "duplicate field `num_pe`");
}

TEST(ConfigYamlWriter, WritesEveryFieldInOrderAndReadsBack) {
  for (std::string_view npu_id : BUILTIN_NPU_IDS) {
    const Config& config = builtin(npu_id);
    const Node node = config_to_yaml(config);
    ASSERT_EQ(node.entries().size(), CONFIG_NUM_FIELDS);
    for (std::size_t i = 0; i < CONFIG_NUM_FIELDS; ++i)
      EXPECT_EQ(node.entries()[i].first.text(), CONFIG_FIELD_NAMES[i]);
    const Node* version = node.find("version");
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->is_sequence());

    // First without text, then through emit and the parser: if the second step alone fails, the
    // fault lies in the text conversion, not in the field mapping.
    auto from_node = config_from_yaml(node);
    ASSERT_TRUE(from_node) << npu_id << ": " << from_node.error().message;
    EXPECT_EQ(*from_node, config) << npu_id;
    auto from_text = config_from_yaml_text(yaml::emit(node));
    ASSERT_TRUE(from_text) << npu_id << ": " << from_text.error().message;
    EXPECT_EQ(*from_text, config) << npu_id;
  }
}

TEST(ConfigTextForm, PrintsOneFieldPerLine) {
  // Besides the layout this pins dunmar's complete set of values, so a changed value in that
  // built-in fails here as well.
  constexpr std::string_view expected = R"(
Config {
    num_pe: 2,
    num_registers: 32,
    size_dram: 17179869184,
    size_dram_bulk: 32,
    size_actual_sram_slice: 262144,
    size_sram_slice_address_space: 1048576,
    size_instruction_memory: 262144,
    num_operands: 4,
    scalar_alignment: 4,
    io_alignment: 64,
    num_tasks: 7,
    operand_queue_depth: 12,
    hop_cycles: 2,
    ctrl_delay: 2,
    shift_register_width: 48,
    gat_data_width: 2,
    gat_hop_cycles: 3,
    num_slices: 64,
    mac_width: 32,
    mac_height: 4,
    num_table_ports: 2,
    sram_access_width: 8,
    register_file_size: 8192,
    accumulator_size: 4,
    ve_register_file_size: 128,
    ve_max_access_width: 2,
    warmup_base: 20,
    fetch_network_width: 16,
    sfr_io_width: 4,
    te_io_width: 8,
    completion_tag_width: 5,
    io_queue_depth: 3,
    profiling_frequency_in_mhz: 1000,
    num_control_networks: 4,
    num_data_memory_networks: 4,
    tu_wait_completion_cycles: 0,
    architecture_id: 0,
    dram_io_lsu_issue_cycles: 22,
    dram_io_wait_state_transition_cycles: 3,
    max_dram_bandwidth_per_pe: 32,
    version: [
        1,
        0,
        0,
    ],
    valid_length: 184,
    int_acc_width: 0,
    fp_acc_width: 0,
    sub_fetch_network_width: 0,
    ve_register_file_cache_size: 0,
    physical_pages: 0,
    virtual_pages: 0,
    max_dram_access_width: 32,
    num_slices_per_pe: 64,
})";
  // The added line break matches the one that opens the raw string. The # flag selects the form
  // with one field per line.
  EXPECT_EQ("\n" + fmt::format("{:#}", debug(dunmar_config())), expected);
}

// Accessor cases as mutations of the built-in `dunmar` (sram_access_width 8,
// mac_width 32, mac_height 4, accumulator_size 4).
struct AccessorCase {
  std::string_view what;
  std::function<void(Config&)> mutate;
  // Returns 64 bits so that accessors of different widths fit one table and no product is cut off.
  std::function<std::uint64_t(const Config&)> accessor;
  std::uint64_t expected;
};

TEST(ConfigAccessors, DeriveSizesFromFields) {
  // sfr_io_width rounds up: 9 over words of 8 gives 2. fetch_network_width rounds down: 20 gives 2
  // words, and the aligned form turns these back into 16. Eight groups over a mac_height of 4
  // leave 0 entries by integer division, while two groups leave 2 rows of accumulator_size 4, so
  // 8. The 64-bit case multiplies 0xFFFFFFFF by itself; in 32 bits the result would be 1.
  const AccessorCase cases[] = {
      {"sfr_io_width 4 rounds up to one word", [](Config& c) { c.sfr_io_width = 4; },
       [](const Config& c) { return c.sfr_io_width_in_words(); }, 1},
      {"sfr_io_width 9 rounds up to two words", [](Config& c) { c.sfr_io_width = 9; },
       [](const Config& c) { return c.sfr_io_width_in_words(); }, 2},
      {"fetch_network_width 20 in words", [](Config& c) { c.fetch_network_width = 20; },
       [](const Config& c) { return c.fetch_network_width_in_words(); }, 2},
      {"fetch_network_width 20 aligned", [](Config& c) { c.fetch_network_width = 20; },
       [](const Config& c) { return c.fetch_network_width_aligned(); }, 16},
      {"ve_max_access_width 2 in words", [](Config& c) { c.ve_max_access_width = 2; },
       [](const Config& c) { return c.ve_max_access_width_in_words(); }, 1},
      {"ve_max_access_width 8 in words", [](Config& c) { c.ve_max_access_width = 8; },
       [](const Config& c) { return c.ve_max_access_width_in_words(); }, 4},
      {"groups larger than mac_height", [](Config&) {},
       [](const Config& c) { return c.accumulator_entries_per_group(8); }, 0},
      {"two groups", [](Config&) {}, [](const Config& c) { return c.accumulator_entries_per_group(2); }, 8},
      {"te_buffer_width on Veltrina", [](Config& c) { c.architecture_id = 1, c.int_acc_width = 24; },
       [](const Config& c) { return c.te_buffer_width(); }, 24},
      {"te_buffer_width on RadezoZ0", [](Config& c) { c.int_acc_width = 24; },
       [](const Config& c) { return c.te_buffer_width(); }, 32},
      {"te_buffer_width on VuridiZ0", [](Config& c) { c.architecture_id = 2, c.int_acc_width = 24; },
       [](const Config& c) { return c.te_buffer_width(); }, 32},
      {"te_buffer_width on Id1000", [](Config& c) { c.architecture_id = 1000, c.int_acc_width = 24; },
       [](const Config& c) { return c.te_buffer_width(); }, 32},
      {"products are formed in 64 bits",
       [](Config& c) { c.size_actual_sram_slice = 0xFFFFFFFF, c.num_slices = 0xFFFFFFFF; },
       [](const Config& c) { return c.size_actual_sram(); }, 0xFFFFFFFE00000001},
      {"num_table_levels whatever the record", [](Config& c) { c.mac_height = 1; },
       [](const Config& c) { return c.num_table_levels(); }, 256},
  };
  for (const AccessorCase& test : cases) {
    Config config = dunmar_config();
    test.mutate(config);
    EXPECT_EQ(test.accessor(config), test.expected) << test.what;
  }
}

struct AccessorFailure {
  std::function<void(Config&)> mutate;
  std::function<void(const Config&)> call;
  std::string_view message;
};

TEST(ConfigAccessors, FailOnZeroDivisorsAndUnknownArchitectures) {
  constexpr std::string_view DIV_ZERO = "attempt to divide by zero";
  // A zero sram_access_width makes the sizes counted in words divide by zero, so one mutation
  // serves all the cases that start with it.
  auto no_words = [](Config& c) { c.sram_access_width = 0; };
  // With sfr_io_width 4 and no word size, 4 + 0 - 1 = 3 is formed first and then the division
  // fails. With both at 0 the subtraction fails before any division, hence the other message.
  // te_buffer_width depends on the architecture, so an unknown id fails there too.
  const AccessorFailure cases[] = {
      {no_words, [](const Config& c) { c.mac_width_in_words(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.shift_register_width_in_words(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.fetch_network_width_in_words(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.fetch_network_width_aligned(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.sfr_io_width_in_words(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.te_io_width_in_words(); }, DIV_ZERO},
      {no_words, [](const Config& c) { c.ve_max_access_width_in_words(); }, DIV_ZERO},
      {[](Config& c) { c.sram_access_width = 0, c.sfr_io_width = 0; },
       [](const Config& c) { c.sfr_io_width_in_words(); }, "attempt to subtract with overflow"},
      {[](Config&) {}, [](const Config& c) { c.accumulator_entries_per_group(0); }, DIV_ZERO},
      {[](Config& c) { c.architecture_id = 3; }, [](const Config& c) { c.architecture(); },
       "invalid architecture id: 3"},
      {[](Config& c) { c.architecture_id = 3; }, [](const Config& c) { c.te_buffer_width(); },
       "invalid architecture id: 3"},
  };
  for (const AccessorFailure& test : cases) {
    Config config = dunmar_config();
    test.mutate(config);
    EXPECT_EQ(fatal_message([&] { test.call(config); }), test.message);
  }
}

TEST(Architecture, FollowsTheArchitectureId) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "RadezoZ0"}, {1, "Veltrina"}, {2, "VuridiZ0"}, {1000, "Id1000"}};
  for (const auto& [id, name] : cases) {
    Config config = dunmar_config();
    config.architecture_id = id;
    EXPECT_EQ(fmt::format("{}", debug(config.architecture())), name);
    // Id 1, Veltrina, is the one architecture of the four that does not count as dunmar; Id1000
    // does.
    EXPECT_EQ(is_dunmar(config.architecture()), id != 1) << name;
  }
}

struct ValidateCase {
  std::string_view what;
  std::function<void(Config&)> mutate;
  std::string_view message;
};

constexpr std::string_view REM_ZERO = "attempt to calculate the remainder with a divisor of zero";

// Since validate() stops at the first broken rule, these cases pin the order of the rules along
// with their wording. Moving a check can change the message for a record that breaks several, and
// it can expose a zero divisor that an earlier check would have caught.
TEST(ConfigValidate, FailsAtTheFirstBrokenRule) {
  // The left values are often remainders: mac_width 30 leaves 2 over 4, 32 over an
  // sram_access_width of 12 leaves 8, and 64 slices over 3 networks leave 1. A fetch_network_width
  // of 24 makes 3 words of 8, and 32 over 3 leaves 2. With 16 physical pages a slice of 262144 has
  // pages of 16384; 128 virtual pages then span 2097152, twice the window of 1048576, while 64 fit
  // exactly. Some cases sit just past a limit, such as 257 tasks.
  const ValidateCase cases[] = {
      {"no PE", [](Config& c) { c.num_pe = 0; }, "assertion failed: self.num_pe >= 1"},
      {"slices not a power of two", [](Config& c) { c.num_slices = 48; },
       "assertion failed: self.num_slices.is_power_of_two()"},
      {"no slices", [](Config& c) { c.num_slices = 0; }, "assertion failed: self.num_slices.is_power_of_two()"},
      {"operands not a power of two", [](Config& c) { c.num_operands = 6; },
       "assertion failed: self.num_operands.is_power_of_two()"},
      {"mac_width 30 fails before the shift register is compared",
       [](Config& c) { c.mac_width = 30, c.shift_register_width = 16; },
       "assertion failed: left == right (left: 2, right: 0)"},
      {"mac_width 0 is a multiple of 4 but below 1", [](Config& c) { c.mac_width = 0; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"mac_width above the shift register", [](Config& c) { c.mac_width = 64; },
       "assertion failed: self.mac_width >= 1 && self.mac_width <= self.shift_register_width"},
      {"no SRAM word", [](Config& c) { c.sram_access_width = 0; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"SRAM word wider than the MAC array", [](Config& c) { c.sram_access_width = 40; },
       "assertion failed: self.sram_access_width >= 1 && self.sram_access_width <= self.mac_width"},
      {"MAC array not whole SRAM words", [](Config& c) { c.sram_access_width = 12; },
       "assertion failed: left == right (left: 8, right: 0)"},
      {"mac_height not a power of two", [](Config& c) { c.mac_height = 3; },
       "assertion failed: self.mac_height.is_power_of_two()"},
      {"fetch network narrower than an SRAM word", [](Config& c) { c.sram_access_width = 32; },
       "assertion failed: left == right (left: 16, right: 0)"},
      {"fetch network of no words", [](Config& c) { c.sram_access_width = 32, c.fetch_network_width = 0; }, REM_ZERO},
      {"MAC array not whole fetch flits", [](Config& c) { c.fetch_network_width = 24; },
       "assertion failed: left == right (left: 2, right: 0)"},
      {"slices not spread over the networks", [](Config& c) { c.num_data_memory_networks = 3; },
       "assertion failed: left == right (left: 1, right: 0)"},
      {"no data-memory network", [](Config& c) { c.num_data_memory_networks = 0; }, REM_ZERO},
      {"Veltrina without physical pages", [](Config& c) { c.architecture_id = 1; }, "attempt to divide by zero"},
      {"Veltrina window not the mapped pages",
       [](Config& c) { c.architecture_id = 1, c.physical_pages = 16, c.virtual_pages = 128; },
       "assertion failed: left == right (left: 1048576, right: 2097152)"},
      {"Veltrina slices not whole PEs",
       [](Config& c) { c.architecture_id = 1, c.physical_pages = 16, c.virtual_pages = 64, c.num_slices_per_pe = 48; },
       "assertion failed: left == right (left: 16, right: 0)"},
      {"Veltrina without slices per PE",
       [](Config& c) { c.architecture_id = 1, c.physical_pages = 16, c.virtual_pages = 64, c.num_slices_per_pe = 0; },
       REM_ZERO},
      {"RadezoZ0 instruction memory beyond 20 bits", [](Config& c) { c.size_instruction_memory = 1u << 30; },
       "assertion failed: self.size_instruction_memory() <= (1 << DUNMAR_INSTRUCTION_ADDR_BIT_LEN)"},
      {"VuridiZ0 instruction memory beyond 20 bits",
       [](Config& c) { c.architecture_id = 2, c.size_instruction_memory = (1u << 20) + 1; },
       "assertion failed: self.size_instruction_memory() <= (1 << DUNMAR_INSTRUCTION_ADDR_BIT_LEN)"},
      {"Id1000 instruction memory beyond 20 bits",
       [](Config& c) { c.architecture_id = 1000, c.size_instruction_memory = (1u << 20) + 1; },
       "assertion failed: self.size_instruction_memory() <= (1 << DUNMAR_INSTRUCTION_ADDR_BIT_LEN)"},
      {"unknown architecture", [](Config& c) { c.architecture_id = 5; }, "invalid architecture id: 5"},
      {"unknown architecture is looked at after the networks",
       [](Config& c) { c.architecture_id = 5, c.num_data_memory_networks = 3; },
       "assertion failed: left == right (left: 1, right: 0)"},
      {"DRAM granule above the widest access", [](Config& c) { c.size_dram_bulk = 64; },
       "assertion failed: self.size_dram_bulk() <= self.max_dram_access_width()"},
      {"no DRAM granule", [](Config& c) { c.size_dram_bulk = 0; }, "assertion failed: self.size_dram_bulk() >= 1"},
      {"no I/O alignment", [](Config& c) { c.io_alignment = 0; }, "assertion failed: self.io_alignment() >= 1"},
      {"no task slot", [](Config& c) { c.num_tasks = 0; },
       "assertion failed: self.num_tasks() >= 1 && self.num_tasks() <= 256"},
      {"more task slots than 8-bit indexes", [](Config& c) { c.num_tasks = 257; },
       "assertion failed: self.num_tasks() >= 1 && self.num_tasks() <= 256"},
      {"operand count overlapping the task entry", [](Config& c) { c.num_operands = 128; },
       "assertion failed: self.num_operands() <= 64"},
      {"a single register", [](Config& c) { c.num_registers = 1; },
       "assertion failed: self.num_registers() >= 2 && self.num_registers() <= 256"},
      {"registers beyond 8-bit numbers", [](Config& c) { c.num_registers = 257; },
       "assertion failed: self.num_registers() >= 2 && self.num_registers() <= 256"},
      {"completion ids beyond 8 bits", [](Config& c) { c.completion_tag_width = 8; },
       "assertion failed: self.completion_tag_width() <= 7"},
  };
  for (const ValidateCase& test : cases) {
    Config config = dunmar_config();
    test.mutate(config);
    EXPECT_EQ(fatal_message([&] { config.validate(); }), test.message) << test.what;
  }
}

TEST(ConfigValidate, AcceptsValuesAtTheLimits) {
  // Counterparts of the failing cases: the limits themselves are allowed, for instance 256 tasks
  // where 257 fail. One operand passes because 1 is a power of two.
  const std::pair<std::string_view, std::function<void(Config&)>> cases[] = {
      {"Veltrina has no instruction-memory bound",
       [](Config& c) {
         // The page counts are set because dunmar has 0 for both, and switching to architecture 1
         // alone would fail on a division by zero.
         c.architecture_id = 1, c.physical_pages = 16, c.virtual_pages = 64, c.size_instruction_memory = 1u << 30;
       }},
      {"RadezoZ0 instruction memory of exactly 20 bits", [](Config& c) { c.size_instruction_memory = 1u << 20; }},
      {"smallest counts",
       [](Config& c) {
         c.size_dram_bulk = 1, c.io_alignment = 1, c.num_tasks = 1, c.num_operands = 1, c.num_registers = 2;
       }},
      {"largest counts",
       [](Config& c) { c.num_tasks = 256, c.num_operands = 64, c.num_registers = 256, c.completion_tag_width = 7; }},
  };
  for (const auto& [what, mutate] : cases) {
    Config config = dunmar_config();
    mutate(config);
    EXPECT_EQ(fatal_message([&] { config.validate(); }), "<no fatal error>") << what;
  }
}

TEST(ConfigVersionCheck, AcceptsEveryPatchLevelOfTheCurrentFormat) {
  // The patch level may be anything up to the largest 32-bit value as long as major and minor are
  // 1 and 0.
  for (const ConfigVersion& version :
       {ConfigVersion{1, 0, 0}, ConfigVersion{1, 0, 3}, ConfigVersion{1, 0, 0xFFFFFFFF}}) {
    EXPECT_EQ(fatal_message([&] { check_config_version(version); }), "<no fatal error>") << version[2];
  }
}

TEST(ConfigVersionCheck, RejectsOtherMajorAndMinorVersions) {
  // The major version is looked at first: 0.3.1 differs in both numbers, yet the message reports 0
  // against 1. An older major version is refused like a newer one.
  const std::pair<ConfigVersion, std::string_view> cases[] = {
      {{1, 1, 0}, "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0)."},
      {{2, 0, 0},
       "assertion failed: The given configuration file (w/ version 2.0.0) is not compatible with the current "
       "version(1.0.0). (left: \"2\", right: \"1\")"},
      {{0, 3, 1},
       "assertion failed: The given configuration file (w/ version 0.3.1) is not compatible with the current "
       "version(1.0.0). (left: \"0\", right: \"1\")"},
  };
  for (const auto& [version, message] : cases) {
    EXPECT_EQ(fatal_message([&] { check_config_version(version); }), message);
  }
}

}  // namespace
}  // namespace npu
