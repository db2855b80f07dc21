// The record's YAML forms are read in-process; everything that goes through
// log_config() runs in a child process of its own, because the value is
// process-wide and comes from the environment. The children use the built-in
// hardware configuration: 64 slices, 8-byte SRAM words, 262144-byte slices.

#include "config/log_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/yaml_file.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

using testing::ChildResult;
using testing::FATAL_EXIT;
using testing::run_isolated;

// Checks the log configuration at two levels. The table tests feed YAML text through the parser
// and the record reader and compare one string, which is either the record's debug form or the
// error message. The fixture tests write a YAML file and load it in a child through the
// environment variable, then compare exit code and output, so validation against the hardware and
// fatal reports are covered too. The last test calls the YAML file helpers directly, without a
// child.
constexpr std::string_view DEFAULT_FORM =
    "Config { target_slices: [0], dump_data_memory: Diff, dump_all_sequence_indices: [], output_format: Pretty, "
    "ansi: false }";

// Folds the three possible outcomes into one string: a syntax error, a record error or the debug
// form of the record. That lets the tables for good and bad input share one shape of text and
// expected string.
std::string read_text(std::string_view text) {
  auto node = yaml::parse(text);
  if (!node) return fmt::format("{}", node.error());
  auto config = log_config_from_yaml(*node);
  if (!config) return fmt::format("{}", config.error());
  return fmt::format("{}", debug(*config));
}

// Formats values built in code, with no YAML involved, so DEFAULT_FORM is tied to the record's
// member defaults before other tests rely on it.
TEST(LogConfigForms, DefaultsAndDebugForms) {
  EXPECT_EQ(fmt::format("{}", debug(LogConfig{})), DEFAULT_FORM);
  EXPECT_EQ(fmt::format("{}", debug(DumpDataMemoryOption{DiffInRange{0, 256}})), "DiffInRange { begin: 0, end: 256 }");
  EXPECT_EQ(fmt::format("{}", debug(OutputFormat::Json)), "Json");
}

// A mapping may leave out any field, which then keeps its default, and unknown keys such as
// `verbose` are skipped. Keys are case-sensitive, so `Ansi: x` neither sets `ansi` nor fails for
// not being a boolean. A sequence fills the fields by position in the order of the debug form, and
// a short one leaves the rest at their defaults: `[[5]]` sets only target_slices.
TEST(LogConfigForms, MappingAndSequenceFormsFillTheRecord) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"{}", std::string(DEFAULT_FORM)},
      {"output_format: Json\n",
       "Config { target_slices: [0], dump_data_memory: Diff, dump_all_sequence_indices: [], output_format: Json, "
       "ansi: false }"},
      {"target_slices: [1, 3]\ndump_all_sequence_indices: [7]\nansi: true\nverbose: 3\nAnsi: x\n",
       "Config { target_slices: [1, 3], dump_data_memory: Diff, dump_all_sequence_indices: [7], output_format: "
       "Pretty, ansi: true }"},
      {"dump_data_memory:\n  DiffInRange:\n    end: 256\n    note: ignored\n    begin: 8\n",
       "Config { target_slices: [0], dump_data_memory: DiffInRange { begin: 8, end: 256 }, "
       "dump_all_sequence_indices: [], output_format: Pretty, ansi: false }"},
      {"dump_data_memory: {DiffInRange: [0, 256]}\n",
       "Config { target_slices: [0], dump_data_memory: DiffInRange { begin: 0, end: 256 }, "
       "dump_all_sequence_indices: [], output_format: Pretty, ansi: false }"},
      {"[[], Diff, [2], Json, true]",
       "Config { target_slices: [], dump_data_memory: Diff, dump_all_sequence_indices: [2], output_format: Json, "
       "ansi: true }"},
      {"[[5]]",
       "Config { target_slices: [5], dump_data_memory: Diff, dump_all_sequence_indices: [], output_format: Pretty, "
       "ansi: false }"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_text(text), expected) << text;
}

// Positions count from 1 and point at the offending value or key: in `output_format: json` the
// value starts at column 16. A missing field has no place of its own, so the mapping that lacks it
// is named, here the inner brace at column 33. Unlike the outer record, the sequence form of
// DiffInRange needs exactly two elements. `yes` is read as a string, not a boolean, and a null
// document is refused although `{}` is accepted.
TEST(LogConfigForms, MalformedValuesFailWithTheReadersMessage) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"ansi: true\nansi: false\n", "duplicate field `ansi` at line 2 column 1"},
      {"output_format: json\n", "unknown variant `json`, expected `Pretty` or `Json` at line 1 column 16"},
      {"dump_data_memory: diff\n", "unknown variant `diff`, expected `Diff` or `DiffInRange` at line 1 column 19"},
      {"dump_data_memory: {DiffInRange: {begin: 0}}\n", "missing field `end` at line 1 column 33"},
      {"dump_data_memory: {DiffInRange: {begin: 0, end: 8, begin: 0}}\n",
       "duplicate field `begin` at line 1 column 52"},
      {"dump_data_memory: {DiffInRange: [0]}\n",
       "invalid length 1, expected struct variant DumpDataMemoryOption::DiffInRange with 2 elements at line 1 column "
       "33"},
      {"dump_data_memory: {DiffInRange: [0, 8, 16]}\n",
       "invalid length 3, expected fewer elements in sequence at line 1 column 33"},
      {"dump_data_memory: DiffInRange\n",
       "invalid type: string \"DiffInRange\", expected struct variant DumpDataMemoryOption::DiffInRange at line 1 "
       "column 19"},
      {"dump_data_memory: {Diff: 1}\n", "invalid type: integer `1`, expected unit variant at line 1 column 26"},
      {"target_slices: 0\n", "invalid type: integer `0`, expected a sequence at line 1 column 16"},
      {"target_slices: [-1]\n", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"ansi: yes\n", "invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"[[0], Diff, [], Pretty, false, 1]", "invalid length 6, expected fewer elements in sequence at line 1 column 1"},
      {"~", "invalid type: unit value, expected struct Config at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_text(text), expected) << text;
}

class LogConfigLoading : public npu::testing::TempDirTest {
 protected:
  // Each call reuses the same file name and replaces the earlier text, so a path returned before
  // now leads to the newer content. Load one text before writing the next.
  std::string write_file(std::string_view text) const {
    const std::filesystem::path path = dir_ / "log.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a child opens the file.
    std::ofstream(path) << text;
    return path.string();
  }

  // Loads the log configuration in a child whose working directory is the
  // test's directory and prints its debug form.
  ChildResult load(const std::optional<std::string>& path) const {
    // A local copy lets the lambda capture just the path instead of `this`.
    const std::filesystem::path dir = dir_;
    return run_isolated(
        [&dir] {
          // Must come before log_config(), because a relative configuration path is resolved
          // against the working directory.
          std::filesystem::current_path(dir);
          fmt::print("{}", debug(log_config()));
        },
        {{"NPU_SIM_LOG_CONFIG_PATH", path},
         {"NPU_GLOBAL_CONFIG_PATH", std::nullopt},
         {"ZEK_CONFIG_PATH", std::nullopt}});
  }

  ChildResult load_text(std::string_view text) const { return load(write_file(text)); }
};

TEST_F(LogConfigLoading, WithoutTheVariableTheDefaultsApply) {
  const ChildResult child = load(std::nullopt);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output, DEFAULT_FORM);
}

// An empty mapping and a file with only an unknown key both load and leave the defaults in place.
TEST_F(LogConfigLoading, FileValuesReplaceTheDefaults) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"{}\n", std::string(DEFAULT_FORM)},
      {"verbose: 3\n", std::string(DEFAULT_FORM)},
      {"output_format: Json\n",
       "Config { target_slices: [0], dump_data_memory: Diff, dump_all_sequence_indices: [], output_format: Json, "
       "ansi: false }"},
  };
  for (const auto& [text, expected] : cases) {
    const ChildResult child = load_text(text);
    EXPECT_EQ(child.exit_code, 0) << text << child.output;
    EXPECT_EQ(child.output, expected) << text;
  }
}

TEST_F(LogConfigLoading, ValidationChecksSlicesAndRangeAgainstTheHardware) {
  // One file to load and how its child should end.
  struct Case {
    std::string_view text;
    int exit_code;
    std::string_view output;  // the fatal message, or the start of the record's form
  };
  // The values sit on either side of each limit. Slice 63 is the last of 64, so 64 fails. A range
  // may end at 262144, the slice size, while 262152 is still a multiple of 8 and so fails on size
  // alone. Begin 4 and end 260 each leave remainder 4 when divided by the 8-byte word, which is
  // the `left: 4` in both messages. The `\\n` in the slice message is a backslash and an n in the
  // output, not a line break.
  const Case cases[] = {
      {"target_slices: [0, 63]\n", 0, "Config { target_slices: [0, 63],"},
      {"target_slices: [0, 64]\n", FATAL_EXIT,
       "assertion failed: self.target_slices.iter().all(|&slice_index|\\n        slice_index < "
       "config::global_config().num_slices())"},
      {"dump_data_memory: Diff\n", 0, "Config { target_slices: [0], dump_data_memory: Diff,"},
      {"dump_data_memory: {DiffInRange: {begin: 0, end: 256}}\n", 0,
       "Config { target_slices: [0], dump_data_memory: DiffInRange { begin: 0, end: 256 },"},
      {"dump_data_memory: {DiffInRange: [0, 256]}\n", 0,
       "Config { target_slices: [0], dump_data_memory: DiffInRange { begin: 0, end: 256 },"},
      {"dump_data_memory: {DiffInRange: [256, 256]}\n", FATAL_EXIT, "assertion failed: begin < end"},
      {"dump_data_memory: {DiffInRange: [0, 262144]}\n", 0,
       "Config { target_slices: [0], dump_data_memory: DiffInRange { begin: 0, end: 262144 },"},
      {"dump_data_memory: {DiffInRange: [0, 262152]}\n", FATAL_EXIT,
       "assertion failed: end <= config::global_config().size_actual_sram_slice()"},
      {"dump_data_memory: {DiffInRange: [4, 256]}\n", FATAL_EXIT,
       "assertion failed: left == right (left: 4, right: 0)"},
      {"dump_data_memory: {DiffInRange: [8, 260]}\n", FATAL_EXIT,
       "assertion failed: left == right (left: 4, right: 0)"},
  };
  for (const Case& c : cases) {
    const ChildResult child = load_text(c.text);
    EXPECT_EQ(child.exit_code, c.exit_code) << c.text << child.output;
    if (c.exit_code == 0) {
      EXPECT_TRUE(child.output.starts_with(c.output)) << c.text << child.output;
    } else {
      // Compared in full, so the child may print nothing besides the fatal message.
      EXPECT_EQ(child.output, c.output) << c.text;
    }
  }
}

TEST_F(LogConfigLoading, AFileThatDoesNotLoadIsFatalWithTheFullReport) {
  const std::string path = write_file("ansi: true\nansi: false\n");
  const ChildResult child = load(path);
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  // Stops inside the location path, so the source file and line that raise the error can change
  // without breaking the test.
  const std::string expected_start = fmt::format(
      "cannot load npu sim log config from a file. (NPU_SIM_LOG_CONFIG_PATH={}\n\nCaused by:\n    0: duplicate "
      "field `ansi` at line 2 column 1\n\nLocation:\n    src/config/",
      path);
  EXPECT_TRUE(child.output.starts_with(expected_start)) << child.output;
  // The parenthesis opened before the variable's name closes only after the whole report.
  EXPECT_TRUE(child.output.ends_with(")")) << child.output;

  // Other reader errors get the same wrapper; their exact wording is covered by the in-process
  // table.
  for (std::string_view text : {"dump_data_memory: {DiffInRange: {begin: 0}}\n", "output_format: json\n"}) {
    const ChildResult bad = load_text(text);
    EXPECT_EQ(bad.exit_code, FATAL_EXIT) << text;
    EXPECT_TRUE(bad.output.starts_with("cannot load npu sim log config from a file. (NPU_SIM_LOG_CONFIG_PATH="))
        << bad.output;
  }
}

TEST_F(LogConfigLoading, AMissingRelativeFileIsNamedByItsAbsolutePath) {
  const ChildResult child = load("missing-log-config.yaml");
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  // The child sees its working directory with symbolic links resolved, so the expected path must
  // be resolved too. Only the directory is passed to canonical(), which fails on a path that does
  // not exist.
  const std::string absolute = (std::filesystem::canonical(dir_) / "missing-log-config.yaml").string();
  EXPECT_NE(child.output.find(fmt::format("NPU_SIM_LOG_CONFIG_PATH={}\n", absolute)), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("0: No such file or directory (os error 2)\n"), std::string::npos) << child.output;
}

// Slice 64 is out of range for 64 slices, so the first call throws. The second call must fail
// again with the same message rather than hand out a record that was refused or fall back to the
// defaults.
TEST_F(LogConfigLoading, AFailedLoadStaysFailed) {
  const std::string path = write_file("target_slices: [64]\n");
  const ChildResult child = run_isolated(
      [] {
        // Catching the first failure keeps the child alive for a second call in the same process.
        try {
          log_config();
        } catch (const FatalError& error) {
          fmt::print(stderr, "{}\n--\n", error.message());
        }
        // Left uncaught on purpose: this failure gives the child its exit code and prints the
        // second copy of the message.
        log_config();
      },
      {{"NPU_SIM_LOG_CONFIG_PATH", path}, {"NPU_GLOBAL_CONFIG_PATH", std::nullopt}, {"ZEK_CONFIG_PATH", std::nullopt}});
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  const std::size_t separator = child.output.find("\n--\n");
  ASSERT_NE(separator, std::string::npos) << child.output;
  EXPECT_TRUE(child.output.starts_with("assertion failed: self.target_slices")) << child.output;
  // The separator `\n--\n` is four characters long, hence the offset of 4 to the start of the
  // second message.
  EXPECT_EQ(child.output.substr(0, separator), child.output.substr(separator + 4));
}

using YamlFile = LogConfigLoading;

TEST_F(YamlFile, ParseErrorsStayFindableByTypeAndPathsBecomeAbsolute) {
  auto parsed = load_yaml(write_file("a: [1\n"));
  ASSERT_FALSE(parsed.has_value());
  // The general error still carries the typed YAML error, so a caller can look it up by type
  // instead of matching text.
  const yaml::Error* error = parsed.error().find<yaml::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(parsed.error().message(), fmt::format("{}", *error));

  auto missing = load_yaml(dir_ / "absent.yaml");
  ASSERT_FALSE(missing.has_value());
  // The bare message has no path in it; the log configuration loader adds the path in its own
  // report.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  EXPECT_EQ(to_absolute_path("/etc/npu.yaml"), std::filesystem::path("/etc/npu.yaml"));
  // A relative path is joined to the current directory of this process; an absolute one comes back
  // unchanged. Neither file has to exist.
  EXPECT_EQ(to_absolute_path("npu.yaml"), std::filesystem::current_path() / "npu.yaml");
}

}  // namespace
}  // namespace npu
