#pragma once
// The diagnostic log configuration: which slices and which instruction
// executions the trace records in full detail, which bytes of the tensor
// unit's data-memory writes are dumped, and how the trace file is written.
// It is read once per process from the YAML file named by
// NPU_SIM_LOG_CONFIG_PATH (the defaults without it) and never changes.

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "util/debug.hpp"
#include "util/yaml.hpp"

namespace npu {

// Every data-memory write of the tensor unit is dumped whole.
struct Diff {
  bool operator==(const Diff&) const = default;
};

// Only the part of each data-memory write that overlaps bytes [begin, end) of
// its slice is dumped; a write outside the range dumps nothing.
struct DiffInRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const DiffInRange&) const = default;
};

using DumpDataMemoryOption = std::variant<Diff, DiffInRange>;

enum class OutputFormat : std::uint8_t { Pretty, Json };

struct LogConfig {
  // Slices whose per-slice activity is traced at every level.
  std::vector<std::uint64_t> target_slices = {0};
  DumpDataMemoryOption dump_data_memory = Diff{};
  // Instruction executions, counted from the start of the PE, traced at every level.
  std::vector<std::uint64_t> dump_all_sequence_indices;
  OutputFormat output_format = OutputFormat::Pretty;
  // Colour escape sequences in the trace output.
  bool ansi = false;

  bool operator==(const LogConfig&) const = default;

  // Checks the slices and the dump range against the hardware configuration
  // (loading it if needed); the first broken rule is fatal.
  void validate() const;
};

void debug_fmt(DebugOut& out, const Diff& diff);
void debug_fmt(DebugOut& out, const DiffInRange& range);
void debug_fmt(DebugOut& out, const DumpDataMemoryOption& option);
void debug_fmt(DebugOut& out, OutputFormat format);
// "Config { target_slices: [0], dump_data_memory: Diff, ... }".
void debug_fmt(DebugOut& out, const LogConfig& config);

// Reads a record in the form of the log configuration file: a mapping of any
// of the five keys (the others at their defaults) or a sequence of up to five
// values in field order. Not validated.
std::expected<LogConfig, yaml::Error> log_config_from_yaml(const yaml::Node& node);

// The process-wide log configuration, loaded on the first call. A failed load
// is fatal, and so is every later call.
const LogConfig& log_config();

// Builds the record from NPU_SIM_LOG_CONFIG_PATH and its file, traces and
// validates it; a file that cannot be loaded is fatal. log_config() runs it once.
LogConfig load_log_config();

}  // namespace npu
