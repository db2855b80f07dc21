// The diagnostic trace of a device as the host sees it: asked for with
// DUMP_SIM_TRACE when the device is created, written under "npu_sim_log" of
// the working directory, and holding what the filter admits of the events and
// spans the device emits. The trace output is process-wide and installed
// once, so every case runs in a child process of its own, working in a fresh
// directory.

#include "util/trace.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/trace_setup.hpp"
#include "isa/values/byte_address.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "npu/npu.h"
#include "support/files.hpp"
#include "support/subprocess.hpp"
#include "support/task_program.hpp"
#include "support/temp_dir.hpp"
#include "util/debug.hpp"

namespace npu {
namespace {

using testing::ChildResult;
using testing::lines_of;
using testing::read_file;
using testing::run_isolated;

using Json = nlohmann::ordered_json;

constexpr std::uint32_t DATA_WINDOW = 0x08000000;

class DeviceTrace : public testing::TraceDirTest {
 protected:
  // Runs `body` in a child working in the test's directory, with tracing
  // asked for (or not) and the log configuration `log_yaml`.
  ChildResult in_child(const std::function<void()>& body, std::optional<std::string> dump_sim_trace,
                       std::string_view log_yaml = "output_format: Json\n") const {
    return in_trace_dir(body, std::move(dump_sim_trace), log_yaml);
  }

  // The records of the one trace file that holds any, each line parsed on its own.
  std::vector<Json> records() const {
    std::vector<Json> parsed;
    std::size_t files_with_records = 0;
    for (const auto& file : trace_files()) {
      const std::vector<std::string> lines = lines_of(read_file(file));
      if (!lines.empty()) ++files_with_records;
      for (const std::string& line : lines) {
        EXPECT_TRUE(Json::accept(line)) << file << ": " << line;
        if (Json::accept(line)) parsed.push_back(Json::parse(line));
      }
    }
    EXPECT_LE(files_with_records, 1u);
    return parsed;
  }
};

::Npu* create() {
  ::Npu* npu = nullptr;
  if (create_npu(nullptr, &npu) != 0) std::abort();
  return npu;
}

// "LEVEL target: message", then " in " and the open spans, outermost first,
// each as its name and its fields in braces.
std::string summary(const Json& record) {
  std::string text = fmt::format("{} {}: {}", record["level"].get<std::string>(), record["target"].get<std::string>(),
                                 record["fields"]["message"].get<std::string>());
  for (std::size_t i = 0; i < record["spans"].size(); ++i) {
    const Json& span = record["spans"][i];
    text += i == 0 ? " in " : " > ";
    text += span.value("name", "");
    std::vector<std::string> fields;
    for (const auto& [key, value] : span.items()) {
      if (key == "name") continue;
      fields.push_back(fmt::format("{}={}", key, value.is_string() ? value.get<std::string>() : value.dump()));
    }
    text += fmt::format("{{{}}}", fmt::join(fields, ","));
  }
  return text;
}

// A report's debug form: its message, then its creation location.
bool is_report_of(const std::string& text, std::string_view message) {
  static const std::regex location("\n\nLocation:\n    src/[^\n]+:[0-9]+:[0-9]+");
  return text.starts_with(message) && std::regex_match(text.substr(message.size()), location);
}

TEST_F(DeviceTrace, WithoutDumpSimTraceADeviceWritesNothing) {
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"\xff"}}) {
    const ChildResult child = in_child(
        [] {
          ::Npu* npu = create();
          std::vector<std::uint8_t> bytes(64);
          (void)npu_write_to_sram(npu, 64, DATA_WINDOW, bytes.data(), 64);
          destroy_npu(npu);
          fmt::print("{}", trace::enabled());
        },
        value);
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child.output, "false");
    EXPECT_FALSE(std::filesystem::exists(log_dir()));
  }
}

TEST_F(DeviceTrace, JsonTraceHoldsOneErrorEventPerFailingCall) {
  const ChildResult child = in_child(
      [] {
        const Config& config = global_config();
        ::Npu* npu = create();
        std::vector<std::uint8_t> bytes(std::size_t{config.num_slices} * config.mac_width);
        const auto length = static_cast<std::uint32_t>(bytes.size());
        CommitRecord record{};
        std::uint32_t count = 0;
        if (npu_write_to_dram(npu, 0, bytes.data(), length) != 0) std::abort();
        (void)npu_write_to_sram(npu, 64, DATA_WINDOW, bytes.data(), length);
        (void)npu_write_to_dram(npu, 1, bytes.data(), length);
        (void)npu_read_from_dram(npu, 0, config.size_dram_bulk + 1, bytes.data());
        (void)npu_write_to_sram(npu, 0, DATA_WINDOW + 1, bytes.data(), length);
        (void)npu_wait_for_commit_all(npu, &record, 0, -1, &count);
        destroy_npu(npu);
      },
      "", "output_format: Json\nansi: true\n");
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, "");

  const std::vector<std::filesystem::path> files = trace_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".json");
  // Colour belongs to the human-readable form only.
  EXPECT_EQ(read_file(files[0]).find('\x1b'), std::string::npos);

  const std::vector<Json> lines = records();
  ASSERT_EQ(lines.size(), 6u) << read_file(files[0]);
  for (const Json& line : lines) {
    EXPECT_EQ(line["level"], "ERROR") << line;
    EXPECT_EQ(line["spans"], Json::array()) << line;
    EXPECT_FALSE(line.contains("span")) << line;
  }
  auto message = [&](std::size_t i) { return lines[i]["fields"]["message"].get<std::string>(); };
  auto target = [&](std::size_t i) { return lines[i]["target"].get<std::string>(); };
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(target(i), "npu_sim::capi") << i;
  EXPECT_EQ(message(0), debug_string(PeId::try_from(std::uint16_t{64}).error()));
  EXPECT_EQ(message(1), debug_string(DramAddress::try_from(1).error()));
  EXPECT_TRUE(is_report_of(message(2), fmt::format("{} alignment is required.", global_config().size_dram_bulk)))
      << message(2);
  // A refused SRAM write fails inside the PE, which logs why; the host's
  // report only says that the PE caught a broken rule.
  EXPECT_EQ(target(3), "npu_sim::pe");
  EXPECT_EQ(message(3), fmt::format("Failed to verify address, data mem should be aligend as SramAddress, but 1, {}",
                                    debug_string(ByteAddress<FetchWordAligned>::fetch_word_aligned(1).error())));
  EXPECT_TRUE(is_report_of(message(4), "Any { .. }")) << message(4);
  EXPECT_EQ(message(5), "fail to complete wait_for_commit: the record array has room for no commit");
}

// One task on PE 0, its three instructions each traced in the span of its
// execution: two SFR writes (one per slice image, each in its own "set sfr"
// span) and a register write (in a span of its own that is always dumped).
struct TaskTrace {
  std::vector<std::uint8_t> binary;
  std::vector<std::string> texts;  // the instructions' text forms
  std::uint32_t entry;
};

TaskTrace sfr_and_register_task() {
  using testing::value;
  const BaseInstruction instructions[] = {
      insn::SetSfrFromImmediateL{*SfrIndex::try_from(std::uint64_t{5}), value<UnsignedImmediateValue16>(0x0042)},
      insn::SetSfrFromImmediateH{*SfrIndex::try_from(std::uint64_t{5}), value<UnsignedImmediateValue16>(0xBEEF)},
      testing::mov(1, 7),
  };
  TaskTrace task;
  task.binary = testing::one_task_program(0, 1, {instructions[0], instructions[1], instructions[2], insn::Exit{}});
  for (const BaseInstruction& instruction : instructions) task.texts.push_back(display_string(instruction));
  task.entry = testing::Code::origin();
  return task;
}

TEST_F(DeviceTrace, TaskRunIsTracedWhereTheFilterAdmitsIt) {
  const struct {
    std::vector<std::uint64_t> target_slices;
    std::vector<std::uint64_t> sequence_indices;
  } cases[] = {{{1}, {2}}, {{}, {}}};
  const TaskTrace task = sfr_and_register_task();
  for (const auto& c : cases) {
    std::filesystem::remove_all(log_dir());
    const std::string log_yaml =
        fmt::format("target_slices: [{}]\ndump_all_sequence_indices: [{}]\noutput_format: Json\n",
                    fmt::join(c.target_slices, ", "), fmt::join(c.sequence_indices, ", "));
    const ChildResult child = in_child(
        [&task] {
          const Config& config = global_config();
          ::Npu* npu = create();
          // Byte i of the write lands in slice i / mac_width.
          std::vector<std::uint8_t> bytes(std::size_t{config.num_slices} * config.mac_width);
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
          const auto length = static_cast<std::uint32_t>(bytes.size());
          if (npu_write_to_sram(npu, 0, DATA_WINDOW, bytes.data(), length) != 0 ||
              npu_program_binary(npu, task.binary.data(), static_cast<std::uint32_t>(task.binary.size())) != 0 ||
              npu_send_operand_scalar(npu, 0, 0, 0, 11) != 0 ||
              // Queued behind the operand, so it returns once the task has ended.
              npu_read_from_sram(npu, 0, DATA_WINDOW, length, bytes.data()) != 0) {
            std::abort();
          }
          destroy_npu(npu);
        },
        "", log_yaml);
    ASSERT_EQ(child.exit_code, 0) << child.output;

    const Config& config = global_config();
    auto in = [](const std::vector<std::uint64_t>& list, std::uint64_t value) {
      return std::ranges::find(list, value) != list.end();
    };
    const std::string run_pe = " in run_pe{pe=0}";
    auto step = [&](std::uint64_t index) {
      return fmt::format("{} > execute_instruction{{sequence_index={},program_counter={},instruction={}}}", run_pe,
                         index, task.entry + 4 * (index - 1), task.texts[index - 1]);
    };
    auto debug_event = [&](std::uint64_t index) {
      return fmt::format("DEBUG npu_sim_common::control_flow_engine: #{} 0x{:05X} {}{}", index,
                         task.entry + 4 * (index - 1), task.texts[index - 1], step(index));
    };
    auto sfr_event = [&](std::string_view word, std::uint64_t index, std::uint64_t slice) {
      return fmt::format("TRACE npu_isa::sfr::dunmar::sfr_impl: [sfr] z5: 0x{}{} > set sfr{{slice_index={}}}", word,
                         step(index), slice);
    };

    std::vector<std::string> expected;
    // Outside every span only errors count: the SRAM write's dump appears
    // for the target slices alone.
    for (std::uint64_t slice : c.target_slices) {
      std::vector<unsigned> dumped(config.mac_width);
      for (std::size_t i = 0; i < dumped.size(); ++i)
        dumped[i] = static_cast<unsigned>((slice * config.mac_width + i) % 256);
      expected.push_back(fmt::format(
          "TRACE npu_sim_common::data_memory_for_tu: [data memory] 0x00000000: [{}] in pwrite{{slice_index={}}}",
          fmt::join(dumped, ", "), slice));
    }
    expected.push_back("INFO npu_sim::pe: task#0 is ready." + run_pe);
    for (std::uint64_t index : {1u, 2u}) {
      expected.push_back(debug_event(index));
      const std::string_view word = index == 1 ? "00000042" : "BEEF0042";
      for (std::uint64_t slice = 0; slice < config.num_slices; ++slice) {
        if (in(c.sequence_indices, index) || in(c.target_slices, slice))
          expected.push_back(sfr_event(word, index, slice));
      }
    }
    expected.push_back(debug_event(3));
    expected.push_back("TRACE npu_isa::register_set: [register] r1: 0x00000007" + step(3) + " > {dump_always=true}");
    expected.push_back("INFO npu_sim::pe: task#0 is over." + run_pe);

    std::vector<std::string> actual;
    for (const Json& record : records()) {
      actual.push_back(summary(record));
      if (!record["spans"].empty()) {
        EXPECT_EQ(record["span"], record["spans"].back()) << actual.back();
      }
    }
    EXPECT_EQ(actual, expected) << log_yaml;
  }
}

// Waits until the trace file that a set-up would open now differs from
// `name`, so that the next device gets a file of its own.
void wait_for_another_file_name(const std::string& name) {
  while (trace_file_name(std::chrono::system_clock::now(), OutputFormat::Json) == name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(DeviceTrace, OnlyTheFirstDeviceOfAProcessTracesAndItsDestructionEndsTheTrace) {
  const ChildResult child = in_child(
      [this] {
        std::vector<std::uint8_t> bytes(64);
        CommitRecord record{};
        std::uint32_t count = 0;
        ::Npu* first = create();
        wait_for_another_file_name(trace_files().at(0).filename().string());
        ::Npu* second = create();
        (void)npu_write_to_sram(second, 64, DATA_WINDOW, bytes.data(), 64);
        destroy_npu(second);
        // The second device's guard was not the installed writer's.
        (void)npu_write_to_dram(first, 1, bytes.data(), 64);
        destroy_npu(first);
        ::Npu* third = create();
        (void)npu_wait_for_commit_all(third, &record, 0, -1, &count);
        destroy_npu(third);
        fmt::print("{} {}", trace::enabled(), trace_files().size());
      },
      "");
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // Every device made a file; the later ones stay empty (the third may
  // share the second's name and so its file).
  const std::vector<std::filesystem::path> files = trace_files();
  ASSERT_GE(files.size(), 2u);
  EXPECT_EQ(child.output, fmt::format("false {}", files.size()));
  EXPECT_FALSE(lines_of(read_file(files[0])).empty());
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), "") << files[i];

  std::vector<std::string> messages;
  for (const Json& line : records()) messages.push_back(line["fields"]["message"].get<std::string>());
  EXPECT_EQ(messages, (std::vector<std::string>{debug_string(PeId::try_from(std::uint16_t{64}).error()),
                                                debug_string(DramAddress::try_from(1).error())}));
}

}  // namespace
}  // namespace npu
