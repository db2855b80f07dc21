/*
 * Turns the log configuration into filter directives and a time-stamped file, and installs both as
 * the trace output. In init_trace() the order counts: the environment is checked before anything
 * is loaded or created, and the filter is complete before the file is opened, so a directive that
 * does not parse leaves no file behind.
 */
#include "config/trace_setup.hpp"

#include <fmt/format.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/env.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_VARIABLE = "DUMP_SIM_TRACE";
constexpr const char* TRACE_DIRECTORY = "npu_sim_log";

// Close-on-exec: programs that the host starts must not inherit the trace file.
std::FILE* open_for_append(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ae"); }

std::FILE* open_trace_file(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(TRACE_DIRECTORY) / name;
  if (std::FILE* file = open_for_append(path)) return file;
  // The error is dropped because the second open fails too if the directory is still missing, and
  // its null result is what init_trace() reports.
  std::error_code ignored;
  std::filesystem::create_directories(TRACE_DIRECTORY, ignored);
  return open_for_append(path);
}

}  // namespace

std::vector<std::string> trace_directives(const LogConfig& config) {
  std::vector<std::string> directives = {"error", "[run_pe]=debug", "[execute_instruction]=debug",
                                         "[{dump_always=true}]"};
  // Doubled braces print as single ones: slice 3 gives `[{slice_index=3}]`.
  for (std::uint64_t slice : config.target_slices) directives.push_back(fmt::format("[{{slice_index={}}}]", slice));
  for (std::uint64_t index : config.dump_all_sequence_indices) {
    directives.push_back(fmt::format("[{{sequence_index={}}}]", index));
  }
  return directives;
}

std::string trace_file_name(std::chrono::system_clock::time_point time, OutputFormat format) {
  // Fractions of a second are lost, so calls within the same second give the same name for the
  // same format.
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  tm local{};
  // Fills the caller's own `tm`, where localtime() would use a buffer shared between threads.
  localtime_r(&seconds, &local);
  char stamp[64];
  // A four-digit year makes 19 characters, well within the buffer; strftime would return 0 if the
  // text did not fit.
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H:%M:%S", &local);
  return fmt::format("{}.{}", std::string_view(stamp, length), format == OutputFormat::Json ? "json" : "log");
}

std::optional<trace::WriterGuard> init_trace() {
  if (!env_var(TRACE_VARIABLE)) return std::nullopt;

  const LogConfig& config = log_config();
  trace::Filter filter;
  for (const std::string& directive : trace_directives(config)) {
    if (!filter.add_directive(directive)) return std::nullopt;
  }

  std::FILE* file = open_trace_file(trace_file_name(std::chrono::system_clock::now(), config.output_format));
  if (file == nullptr) {
    fmt::print(stderr, "failed to create appender\n");
    return std::nullopt;
  }
  auto writer = std::make_shared<trace::TraceWriter>(file);
  const trace::FormatOptions format{
      config.output_format == OutputFormat::Json ? trace::Layout::Json : trace::Layout::Pretty, config.ansi};
  // Only the first output of the process is installed; a later one keeps its
  // own, empty file, as the guard of a device that traces nothing.
  trace::install_output(std::move(filter), format, writer);
  return trace::WriterGuard(std::move(writer));
}

}  // namespace npu
