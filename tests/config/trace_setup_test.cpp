// The trace set-up at device creation. Every case that calls init_trace runs in
// a child process of its own whose working directory is a fresh temporary
// directory, so that "npu_sim_log" is made there and the process-wide output
// starts uninstalled.

#include "config/trace_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using npu::testing::lines_of;
using npu::testing::read_file;

using testing::ChildResult;
using testing::run_isolated;

// Checks how the log configuration becomes filter directives, a file name and a trace file. The
// fixture runs a body in a child with a chosen DUMP setting and log YAML; the body calls
// init_trace(), keeps the guard while it emits events, and the parent then reads the files left in
// the log directory. One shared set of sample events is used for both output formats, so the
// messages found in a file show what the filter let through. The remaining tests cover repeated
// set-ups, existing files and a file that cannot be opened.
std::string without_escapes(std::string text) {
  // Erases from the escape character through the next `m`, both included: in `\x1b[31mx` the `m`
  // is at offset 4, so five characters go and `x` remains.
  for (std::size_t at; (at = text.find('\x1b')) != std::string::npos;) text.erase(at, text.find('m', at) - at + 1);
  return text;
}

TEST(TraceDirectives, FollowTheLogConfigurationInOrder) {
  // These directives come first whatever the configuration says; slices follow, then sequence
  // indices.
  const std::vector<std::string> fixed = {"error", "[run_pe]=debug", "[execute_instruction]=debug",
                                          "[{dump_always=true}]"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  LogConfig chosen;
  chosen.target_slices = {0, 3};
  chosen.dump_all_sequence_indices = {7};
  // With no target slices and no sequence indices nothing is added, whereas a default LogConfig
  // still adds slice 0.
  LogConfig empty;
  empty.target_slices = {};
  EXPECT_EQ(trace_directives(LogConfig{}), with({"[{slice_index=0}]"}));
  EXPECT_EQ(trace_directives(chosen), with({"[{slice_index=0}]", "[{slice_index=3}]", "[{sequence_index=7}]"}));
  EXPECT_EQ(trace_directives(empty), fixed);
}

TEST(TraceFileName, IsTheLocalTimeWithTheFormatsSuffix) {
  const ChildResult child = run_isolated(
      [] {
        // Makes the C library take up the TZ value given to this child, so local time is UTC and
        // the expected name does not depend on the machine.
        tzset();
        using namespace std::chrono;
        // The 999 ms show that the fraction is cut off, not rounded: the name says 19 seconds, not
        // 20. Month and hour are padded to two digits.
        const auto time = sys_days{year{2023} / 6 / 28} + 9h + 25min + 19s + 999ms;
        fmt::print("{} {}", trace_file_name(time, OutputFormat::Pretty), trace_file_name(time, OutputFormat::Json));
      },
      {{"TZ", "UTC"}});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "2023-06-28-09:25:19.log 2023-06-28-09:25:19.json");
}

class TraceSetup : public npu::testing::TraceDirTest {
 protected:
  // The defaults of the log configuration when `log_yaml` is empty.
  ChildResult in_child(const std::function<void()>& body, std::optional<std::string> dump_sim_trace,
                       std::string_view log_yaml = {}) const {
    return in_trace_dir(body, std::move(dump_sim_trace),
                        log_yaml.empty() ? std::nullopt : std::optional<std::string_view>(log_yaml));
  }
};

// Emits one event per filter rule; the message says where and at what level.
void emit_sample_events() {
  using trace::Level;
  NPU_ERROR("npu_sim::npu", "error outside");
  // Outside the listed spans only errors pass, so this message must not appear in a trace.
  NPU_WARN("npu_sim::npu", "warn outside");
  {
    NPU_SPAN(span, Level::Debug, "run_pe", {"pe", 0u});
    NPU_DEBUG("npu_sim::pe", "debug in run_pe");
    NPU_TRACE("npu_sim::pe", "trace in run_pe");
    {
      // Sits inside run_pe, which admits only debug and above, so the trace event below gets
      // through by the dump_always field alone.
      NPU_SPAN(write, Level::Trace, "", {"dump_always", true});
      NPU_TRACE("npu_isa::register_set", "trace in dump_always");
    }
    // Both steps pass at debug level through the execute_instruction rule. The trace event of step
    // 7 passes only when the configuration lists sequence 7; that of step 3 does not pass in
    // either JSON case.
    for (std::uint64_t index : {3u, 7u}) {
      NPU_SPAN(step, Level::Debug, "execute_instruction", {"sequence_index", index}, {"program_counter", 4 * index},
               {"instruction", "nop"});
      NPU_DEBUG("npu_sim::pe", "debug in sequence {}", index);
      NPU_TRACE("npu_sim::pe", "trace in sequence {}", index);
    }
  }
  // Slice 0 is the default target and slice 1 the configured one, so each JSON case admits exactly
  // one of the two, at trace level as well as info.
  for (std::uint64_t slice : {0u, 1u}) {
    NPU_SPAN(span, Level::Trace, "set sfr", {"slice_index", slice});
    NPU_TRACE("npu_isa::sfr", "trace in slice {}", slice);
    NPU_INFO("npu_isa::sfr", "info in slice {}", slice);
  }
  // No case targets slice 2; its event passes because it is an error.
  NPU_SPAN(span, Level::Trace, "pwrite", {"slice_index", 2u});
  NPU_ERROR("npu_tensor::pwrite", "error in slice 2");
}

TEST_F(TraceSetup, WithoutDumpSimTraceNothingIsSetUpOrWritten) {
  // The byte 0xff cannot occur in valid UTF-8, and a variable holding it is treated like one that
  // is not set.
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"\xff"}}) {
    const ChildResult child = in_child(
        [] {
          const bool none = !init_trace();
          emit_sample_events();
          fmt::print("{} {}", none, trace::enabled());
        },
        value);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, "true false");
    // The log directory must not be created either when tracing is off.
    EXPECT_FALSE(std::filesystem::exists(log_dir()));
  }
}

TEST_F(TraceSetup, JsonTraceHoldsWhatTheFilterAdmits) {
  struct Case {
    std::string_view log_yaml;
    std::vector<std::string> messages;
  };
  // The second case swaps slice 0 for slice 1 and gains `trace in sequence 7`. The order of the
  // messages is the order of emission.
  const Case cases[] = {
      {"output_format: Json\n",
       {"error outside", "debug in run_pe", "trace in dump_always", "debug in sequence 3", "debug in sequence 7",
        "trace in slice 0", "info in slice 0", "error in slice 2"}},
      {"target_slices: [1]\ndump_all_sequence_indices: [7]\noutput_format: Json\n",
       {"error outside", "debug in run_pe", "trace in dump_always", "debug in sequence 3", "debug in sequence 7",
        "trace in sequence 7", "trace in slice 1", "info in slice 1", "error in slice 2"}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's output, so the single file found below belongs to this run.
    std::filesystem::remove_all(log_dir());
    const ChildResult child = in_child(
        [] {
          // The guard has to outlive the events, since recording ends when it is destroyed.
          auto guard = init_trace();
          if (!guard) std::abort();
          emit_sample_events();
        },
        "", c.log_yaml);
    // An empty value still counts as set and turns the trace on.
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, "");
    const auto files = trace_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".json");

    std::vector<std::string> messages;
    std::vector<nlohmann::json> records;
    // Each line is a complete JSON object, so lines can be parsed one at a time.
    for (const std::string& line : lines_of(read_file(files[0]))) {
      records.push_back(nlohmann::json::parse(line));
      messages.push_back(records.back()["fields"]["message"]);
    }
    EXPECT_EQ(messages, c.messages) << c.log_yaml;

    const auto& error = records.front();
    EXPECT_EQ(error["level"], "ERROR");
    EXPECT_EQ(error["target"], "npu_sim::npu");
    EXPECT_EQ(error["spans"], nlohmann::json::array());
    // Index 4 is `debug in sequence 7` in both cases; the extra trace message of the second case
    // comes after it.
    const auto& step = records[4];
    EXPECT_EQ(step["level"], "DEBUG");
    EXPECT_EQ(step["target"], "npu_sim::pe");
    // The innermost span, with its name stored beside its fields. The program counter is 4 * 7 =
    // 28.
    EXPECT_EQ(step["span"],
              nlohmann::json::parse(
                  R"({"sequence_index":7,"program_counter":28,"instruction":"nop","name":"execute_instruction"})"));
    ASSERT_EQ(step["spans"].size(), 2u);
    // The list runs from the outermost span inwards, so run_pe comes before the step itself.
    EXPECT_EQ(step["spans"][0], nlohmann::json::parse(R"({"pe":0,"name":"run_pe"})"));
  }
}

TEST_F(TraceSetup, PrettyTraceGoesToALogFileColouredOnlyWithAnsi) {
  for (bool ansi : {false, true}) {
    std::filesystem::remove_all(log_dir());
    const ChildResult child = in_child(
        [] {
          auto guard = init_trace();
          if (!guard) std::abort();
          emit_sample_events();
        },
        "1", ansi ? "ansi: true\n" : "ansi: false\n");
    ASSERT_EQ(child.exit_code, 0) << child.output;
    const auto files = trace_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".log");
    const std::string text = read_file(files[0]);
    // Escape characters must be present with `ansi: true` and absent otherwise.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, ansi) << text;
    EXPECT_NE(without_escapes(text).find("npu_sim::pe: debug in run_pe\n    in run_pe with pe: 0\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("warn outside"), std::string::npos);
  }
}

// The second set-up returns a guard but does not take over the output, so dropping that guard
// changes nothing. Dropping the first one ends recording for the whole process, and a third set-up
// does not start it again.
TEST_F(TraceSetup, OnlyTheFirstSetUpInstallsItsOutput) {
  const ChildResult child = in_child(
      [] {
        auto first = init_trace();
        auto second = init_trace();
        if (!first || !second) std::abort();
        NPU_ERROR("npu_sim::npu", "while both live");
        second.reset();
        NPU_ERROR("npu_sim::npu", "after the second guard");
        first.reset();
        NPU_ERROR("npu_sim::npu", "after the first guard");
        // Shows that the output is gone for other threads too; the join finishes this event before
        // the third set-up begins.
        std::thread([] { NPU_ERROR("npu_sim::pe", "from another thread after the first guard"); }).join();
        // A set-up after the first output has gone still gets a file and a guard.
        auto third = init_trace();
        if (!third) std::abort();
        NPU_ERROR("npu_sim::npu", "after the third set-up");
      },
      "", "output_format: Json\n");
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "");
  // Set-ups within the same second share one file name and append to it.
  std::vector<std::string> messages;
  std::size_t files_with_records = 0;
  // The set-ups may fall into different seconds and leave several files, but only the first one's
  // file may hold records.
  for (const auto& file : trace_files()) {
    const auto lines = lines_of(read_file(file));
    if (!lines.empty()) ++files_with_records;
    for (const std::string& line : lines) messages.push_back(nlohmann::json::parse(line)["fields"]["message"]);
  }
  EXPECT_EQ(files_with_records, 1u);
  EXPECT_EQ(messages, (std::vector<std::string>{"while both live", "after the second guard"}));
}

TEST_F(TraceSetup, AnExistingTraceFileIsAppendedTo) {
  // The set-up names its file by the second it runs in; every name it can
  // take in the next seconds already exists.
  std::filesystem::create_directory(log_dir());
  const auto now = std::chrono::system_clock::now();
  // Covers the current second and the nine after it, which gives the child time to start.
  for (int second = 0; second < 10; ++second) {
    std::ofstream(log_dir() / trace_file_name(now + std::chrono::seconds(second), OutputFormat::Pretty))
        << "earlier record\n";
  }
  const ChildResult child = in_child(
      [] {
        auto guard = init_trace();
        if (!guard) std::abort();
        NPU_ERROR("npu_sim::npu", "new record");
      },
      "");
  ASSERT_EQ(child.exit_code, 0) << child.output;
  std::size_t appended = 0;
  for (const auto& file : trace_files()) {
    const std::string text = read_file(file);
    // The old first line must survive in every file, so the set-up may not truncate.
    ASSERT_TRUE(text.starts_with("earlier record\n")) << file;
    if (text.find("new record") != std::string::npos) ++appended;
  }
  EXPECT_EQ(appended, 1u);
}

TEST_F(TraceSetup, AnUnopenableFileLeavesTheDeviceWithoutATrace) {
  // A regular file takes the directory's name, so no trace file can be created below it.
  std::ofstream(log_dir()) << "a file, not a directory\n";
  const ChildResult child = in_child(
      [] {
        const bool none = !init_trace();
        NPU_ERROR("npu_sim::npu", "nowhere to go");
        fmt::print("{} {}", none, trace::enabled());
      },
      "");
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The failure is reported but not fatal: the child gets no guard, tracing stays off and it exits
  // normally.
  EXPECT_EQ(child.output, "failed to create appender\ntrue false");
  EXPECT_EQ(read_file(log_dir()), "a file, not a directory\n");
}

}  // namespace
}  // namespace npu
