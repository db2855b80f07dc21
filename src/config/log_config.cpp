/*
 * Builds the log configuration from a YAML tree and keeps the one record of the process. The first
 * log_config() call runs load_log_config() through the cell: it starts from the defaults, replaces
 * them with the file's record when the variable is set, then traces and validates the result
 * before a caller sees it. The readers pass a yaml::Error up as a plain value; it becomes a report
 * in load_log_config_file() and fatal in load_log_config().
 */
#include "config/log_config.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "config/yaml_file.hpp"
#include "util/checked.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/once.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

using yaml::Error;
using yaml::Node;

constexpr const char* LOG_TARGET = "npu_utils::log::config";
constexpr const char* PATH_VARIABLE = "NPU_SIM_LOG_CONFIG_PATH";

// Constant-initialised, so the cell is usable even from code that runs before main().
constinit OnceCell<LogConfig> g_log_config;

// A name's position is the field number that read_field() switches on, so the two orders must
// change together: "output_format" stands at 3, and case 3 reads it.
constexpr std::array<std::string_view, 5> FIELD_NAMES = {"target_slices", "dump_data_memory",
                                                         "dump_all_sequence_indices", "output_format", "ansi"};
constexpr yaml::RecordShape LOG_CONFIG_SHAPE{"struct Config", FIELD_NAMES, 0};

constexpr std::array<std::string_view, 2> RANGE_FIELD_NAMES = {"begin", "end"};
constexpr yaml::RecordShape RANGE_SHAPE{"struct variant DumpDataMemoryOption::DiffInRange", RANGE_FIELD_NAMES, 2};

// Positions matter here too: the readers take index 0 as Diff and as Pretty.
constexpr std::array<std::string_view, 2> DUMP_VARIANTS = {"Diff", "DiffInRange"};
constexpr std::array<std::string_view, 2> FORMAT_VARIANTS = {"Pretty", "Json"};

// A variant without content may also be written as a one-entry mapping whose
// value is empty.
std::expected<void, Error> expect_no_content(const yaml::Variant& variant) {
  if (variant.content != nullptr && !variant.content->is_null()) {
    return std::unexpected(yaml::invalid_type(*variant.content, "unit variant"));
  }
  return {};
}

std::expected<DiffInRange, Error> read_range(const Node& variant_node, const Node* content) {
  // A bare `DiffInRange` has no content to point at, so the error names the variant's own node.
  if (content == nullptr) return std::unexpected(yaml::invalid_type(variant_node, RANGE_SHAPE.name));
  DiffInRange range;
  // With two names in the shape, a field other than 0 is `end`. The bounds are stored as given;
  // their order and alignment are left to LogConfig::validate().
  auto read = yaml::read_record(*content, RANGE_SHAPE, [&range](std::size_t field, const Node& value) {
    auto number = yaml::read_u64(value);
    // Both returns spell out the type because a lambda's return statements must all deduce the
    // same one.
    if (!number) return std::expected<void, Error>(std::unexpected(std::move(number.error())));
    (field == 0 ? range.begin : range.end) = *number;
    return std::expected<void, Error>();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return range;
}

std::expected<DumpDataMemoryOption, Error> read_dump_data_memory(const Node& node) {
  auto variant = yaml::read_variant(node, "enum DumpDataMemoryOption", DUMP_VARIANTS);
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (variant->index == 0) {
    auto unit = expect_no_content(*variant);
    if (!unit) return std::unexpected(std::move(unit.error()));
    return Diff{};
  }
  // Whatever is not index 0 is read as a range, so a third variant name needs a branch of its own
  // before this.
  auto range = read_range(node, variant->content);
  if (!range) return std::unexpected(std::move(range.error()));
  return *range;
}

std::expected<OutputFormat, Error> read_output_format(const Node& node) {
  auto variant = yaml::read_variant(node, "enum OutputFormat", FORMAT_VARIANTS);
  if (!variant) return std::unexpected(std::move(variant.error()));
  auto unit = expect_no_content(*variant);
  if (!unit) return std::unexpected(std::move(unit.error()));
  return variant->index == 0 ? OutputFormat::Pretty : OutputFormat::Json;
}

// Moves a value that was read into its field, or passes the error on and leaves the field as it
// was. It gives the cases of read_field() one return type although their values differ in type.
template <class T>
std::expected<void, Error> store(std::expected<T, Error>&& value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

std::expected<void, Error> read_field(std::size_t field, const Node& value, LogConfig& config) {
  switch (field) {
    case 0: return store(yaml::read_u64_list(value), config.target_slices);
    case 1: return store(read_dump_data_memory(value), config.dump_data_memory);
    case 2: return store(yaml::read_u64_list(value), config.dump_all_sequence_indices);
    case 3: return store(read_output_format(value), config.output_format);
    // Takes field 4, `ansi`. A name appended to FIELD_NAMES needs its own case, or its value would
    // be read into `ansi`.
    default: return store(yaml::read_bool(value), config.ansi);
  }
}

Result<LogConfig> load_log_config_file(const std::string& value) {
  const std::filesystem::path path(value);
  auto root = load_yaml(path);
  // A file that cannot be read or parsed and a tree of the wrong form end in the same Result, so
  // both get the context below.
  Result<LogConfig> config = root ? into_report(log_config_from_yaml(*root)) : std::unexpected(std::move(root.error()));
  if (config) return config;
  // The absolute path, so that a relative one can be found again whatever the working directory.
  return with_context(std::move(config), fmt::format("{}={}", PATH_VARIABLE, to_absolute_path(path).string()));
}

}  // namespace

void debug_fmt(DebugOut& out, const Diff&) { out.write("Diff"); }

void debug_fmt(DebugOut& out, const DiffInRange& range) {
  out.debug_struct("DiffInRange").field("begin", range.begin).field("end", range.end).finish();
}

void debug_fmt(DebugOut& out, const DumpDataMemoryOption& option) {
  // Each alternative needs a debug_fmt of its own: without one, the call could convert it back to
  // the variant and land here again.
  std::visit([&out](const auto& variant) { debug_fmt(out, variant); }, option);
}

void debug_fmt(DebugOut& out, OutputFormat format) {
  switch (format) {
    case OutputFormat::Pretty: out.write("Pretty"); return;
    case OutputFormat::Json: out.write("Json"); return;
  }
}

void debug_fmt(DebugOut& out, const LogConfig& config) {
  out.debug_struct("Config")
      .field("target_slices", config.target_slices)
      .field("dump_data_memory", config.dump_data_memory)
      .field("dump_all_sequence_indices", config.dump_all_sequence_indices)
      .field("output_format", config.output_format)
      .field("ansi", config.ansi)
      .finish();
}

std::expected<LogConfig, Error> log_config_from_yaml(const Node& node) {
  // Fields that the node does not give keep these defaults: `ansi: true` alone leaves
  // target_slices at {0}. A list that is given replaces the default whole, so `target_slices: [3]`
  // does not keep slice 0.
  LogConfig config;
  auto read = yaml::read_record(node, LOG_CONFIG_SHAPE, [&config](std::size_t field, const Node& value) {
    return read_field(field, value, config);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return config;
}

// An empty target_slices passes without running the lambda, and Diff skips the second block, so
// such a record never touches the hardware configuration; the default {0} does.
void LogConfig::validate() const {
  // The hardware configuration is loaded only when there is something to check against it.
  assert_that(std::ranges::all_of(target_slices,
                                  [](std::uint64_t slice_index) { return slice_index < global_config().num_slices; }),
              "self.target_slices.iter().all(|&slice_index|\\n        slice_index < "
              "config::global_config().num_slices())");
  if (const auto* range = std::get_if<DiffInRange>(&dump_data_memory)) {
    const Config& hardware = global_config();
    const auto word = static_cast<std::uint64_t>(hardware.sram_access_width);
    // An empty range is refused as well: begin 64 with end 64 is fatal.
    assert_that(range->begin < range->end, "begin < end");
    // Both bounds must fall on SRAM word boundaries. With a word of 8 bytes, 16 leaves no
    // remainder and passes, while 20 leaves 4 and is fatal.
    assert_eq(checked_rem(range->begin, word), std::uint64_t{0});
    assert_eq(checked_rem(range->end, word), std::uint64_t{0});
    // `end` is exclusive, so it may equal the slice size: in a slice of 4096 bytes, end 4096 makes
    // 4095 the last byte. Since begin < end, this bounds `begin` too.
    assert_that(range->end <= hardware.size_actual_sram_slice,
                "end <= config::global_config().size_actual_sram_slice()");
  }
}

LogConfig load_log_config() {
  LogConfig config;
  if (std::optional<std::string> path = env_var(PATH_VARIABLE)) {
    auto loaded = load_log_config_file(*path);
    if (!loaded) fatal("cannot load npu sim log config from a file. ({})", debug(loaded.error()));
    config = std::move(*loaded);
  }
  // Comes before validate(), which does not return for a broken record, so that the values which
  // failed can still be traced.
  NPU_TRACE(LOG_TARGET, "npu sim log config:\n{}", debug(config));
  config.validate();
  return config;
}

const LogConfig& log_config() { return g_log_config.get_or_init(load_log_config); }

}  // namespace npu
