#pragma once
// Turning the diagnostic trace on at device creation. Without DUMP_SIM_TRACE
// in the environment nothing is set up and no file or directory is made.
//
// What the trace records: errors anywhere; DEBUG and above inside the spans
// `run_pe` and `execute_instruction`; every level inside a span whose field
// `dump_always` is true, whose `slice_index` is one of the log
// configuration's `target_slices`, or whose `sequence_index` is one of its
// `dump_all_sequence_indices`.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/log_config.hpp"
#include "util/trace_output.hpp"

namespace npu {

// The filter's directives for `config`, in the order the filter is built.
std::vector<std::string> trace_directives(const LogConfig& config);

// The trace file's name in "npu_sim_log": the local time as
// "%Y-%m-%d-%H:%M:%S", then ".log" for Pretty or ".json" for Json.
std::string trace_file_name(std::chrono::system_clock::time_point time, OutputFormat format);

// Sets up the trace when DUMP_SIM_TRACE is set (any value, also empty):
// loads the log configuration if needed, opens a new trace file for appending
// (creating "npu_sim_log" under the working directory when needed), starts its
// writer and installs the process-wide output. Returns the writer's guard, to
// be kept by the device and released last.
//
// Only the first set-up in a process installs its output; a later one still
// opens a file and returns a guard, but its file stays empty and records keep
// going to the first file. Returns nothing when DUMP_SIM_TRACE is unset or not
// UTF-8, when a directive does not parse (silently), and when the file cannot
// be opened, which prints "failed to create appender" on stderr; the device is
// then created without a trace.
std::optional<trace::WriterGuard> init_trace();

}  // namespace npu
