// Every case runs in a child process of its own: the configuration is loaded
// once per process, from the environment of that process. The test process
// itself never loads one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/fatal.hpp"

namespace npu {
namespace {

using testing::ChildResult;
using testing::FATAL_EXIT;
using testing::run_isolated;

using Variable = std::optional<std::string>;

// Gives a case a directory for its files and starts the child that loads the configuration. Checks
// run either inside the child, where a fatal error turns into its exit code and output, or in the
// parent on the returned ChildResult.
class ConfigLoading : public npu::testing::TempDirTest {
 protected:
  // Writes a file into the test's directory and returns its absolute path.
  std::string write_file(std::string_view name, std::string_view text) const {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a child starts. An existing file is overwritten, which lets loops reuse one name.
    std::ofstream(path) << text;
    return path.string();
  }

  // Runs `body` in a child whose working directory is the test's directory,
  // with both variables set or unset as given.
  ChildResult in_child(const Variable& first, const Variable& second, const std::function<void()>& body) const {
    const std::filesystem::path dir = dir_;
    return run_isolated(
        [&] {
          // Comes before the body so that a bare value such as dunmar-b0 is looked up as a file in
          // the test's directory, not in whatever directory the tests were started from.
          std::filesystem::current_path(dir);
          body();
        },
        {{"NPU_GLOBAL_CONFIG_PATH", first}, {"ZEK_CONFIG_PATH", second}});
  }
};

// A child body that fails unless global_config() gives `expected()`.
std::function<void()> expect_loaded(std::function<Config()> expected) {
  // Captures by value because the returned function outlives the parameter.
  return [expected] {
    const Config& loaded = global_config();
    const Config want = expected();
    // A mismatch ends the child with a fatal error, and the parent then sees a non-zero exit code
    // together with both records.
    if (loaded != want) fatal("loaded {}\nexpected {}", debug(loaded), debug(want));
  };
}

std::function<void()> expect_builtin(std::string_view npu_id) {
  return expect_loaded([npu_id] { return *config_by_npu_id(npu_id); });
}

std::function<void()> expect_dunmar_with(std::function<void(Config&)> change) {
  return expect_loaded([change] {
    Config config = dunmar_config();
    change(config);
    return config;
  });
}

// For cases that expect the load to fail: the result is dropped, and a load that succeeds shows up
// as an unexpected exit code.
void load() { global_config(); }

TEST_F(ConfigLoading, UsesDunmarWhenNeitherVariableIsSet) {
  const ChildResult child = in_child(std::nullopt, std::nullopt, expect_builtin("dunmar"));
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(ConfigLoading, SecondVariableNamesABuiltinInAnyCase) {
  const ChildResult child = in_child(std::nullopt, "VELTRINA-4PE", expect_builtin("veltrina-4pe"));
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(ConfigLoading, FirstVariableWinsOverTheSecond) {
  const ChildResult child = in_child("dunmar-b0", "veltrina", expect_builtin("dunmar-b0"));
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(ConfigLoading, FirstVariableThatIsNotUtf8CountsAsUnset) {
  // The byte 0xFF never occurs in UTF-8. The value is passed over and the second variable is read,
  // unlike an empty or unknown value, which is fatal.
  const ChildResult child = in_child("dunmar\xFF", "veltrina", expect_builtin("veltrina"));
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(ConfigLoading, FailingFirstVariableIsFatalEvenWhenTheSecondIsGood) {
  const std::string good = write_file("good.yaml", "num_pe: 1\n");
  const ChildResult child = in_child("no-such-config", good, load);
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  EXPECT_TRUE(child.output.starts_with("'no-such-config' is specified, but failed to load config\n")) << child.output;
}

TEST_F(ConfigLoading, EmptyValueIsFatal) {
  // Set but empty is not the same as unset: std::nullopt falls through to the next source, while
  // "" is taken as a value and fails. Both variables are tried.
  for (const auto& [first, second] : {std::pair<Variable, Variable>{"", std::nullopt}, {std::nullopt, ""}}) {
    const ChildResult child = in_child(first, second, load);
    EXPECT_EQ(child.exit_code, FATAL_EXIT);
    EXPECT_TRUE(child.output.starts_with("'' is specified, but failed to load config\n")) << child.output;
  }
}

TEST_F(ConfigLoading, ValueThatIsNeitherFileNorIdShowsTheWholeChain) {
  const ChildResult child = in_child("no-such-config", std::nullopt, load);
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  // The causes run from the outermost step inwards: the id lookup, the file load tried before it,
  // the path, then the file error itself. The wording of that last one is left open, so the
  // constant stops at its number.
  constexpr std::string_view chain =
      "'no-such-config' is specified, but failed to load config\n"
      "\n"
      "Caused by:\n"
      "    0: cannot load config by npu id.\n"
      "    1: cannot load config from a file.\n"
      "    2: no-such-config\n"
      "    3: ";
  EXPECT_TRUE(child.output.starts_with(chain)) << child.output;
  const std::size_t location = child.output.find("\n\nLocation:\n    ");
  ASSERT_NE(location, std::string::npos) << child.output;
  // The file error is the last cause and says something of its own.
  EXPECT_GT(location, chain.size()) << child.output;
  EXPECT_EQ(child.output.find("    4: "), std::string::npos) << child.output;
}

TEST_F(ConfigLoading, FileIsLaidOverDunmar) {
  struct Case {
    std::string_view text;
    std::function<void(Config&)> change;
  };
  // The expected record is dunmar plus the known keys of the file. Num_Slices differs in case from
  // the field, so its 3, which is no power of two and would fail validation, is ignored like
  // no_such_key. Of a repeated key the last value counts. size_dram repeats dunmar's own
  // 17179869184, hence no change for it.
  const Case cases[] = {
      {"num_pe: 4\n", [](Config& c) { c.num_pe = 4; }},
      {"num_pe: 1\nno_such_key: [1, {a: b}]\nNum_Slices: 3\n", [](Config& c) { c.num_pe = 1; }},
      {"num_pe: 3\nnum_pe: 5\n", [](Config& c) { c.num_pe = 5; }},
      {"version: [1, 0, 3]\n",
       [](Config& c) {
         c.version = {1, 0, 3};
       }},
      {"version:\n  - 1\n  - 0\n  - 9\nvalid_length: 216\n",
       [](Config& c) {
         c.version = {1, 0, 9}, c.valid_length = 216;
       }},
      {"valid_length: 100\nsize_dram: 17179869184\nint_acc_width: 7\n",
       [](Config& c) { c.valid_length = 100, c.int_acc_width = 7; }},
  };
  for (const Case& test : cases) {
    const std::string path = write_file("hw.yaml", test.text);
    const ChildResult child = in_child(path, std::nullopt, expect_dunmar_with(test.change));
    EXPECT_EQ(child.exit_code, 0) << test.text << child.output;
  }
}

TEST_F(ConfigLoading, IncompatibleVersionIsFatal) {
  // A different minor version gives a plain message, a different major one the text of a failed
  // comparison. The output is compared whole, so no cause chain may follow either.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"version: [1, 1, 0]\n",
       "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0)."},
      {"version: [2, 0, 0]\n",
       "assertion failed: The given configuration file (w/ version 2.0.0) is not compatible with the current "
       "version(1.0.0). (left: \"2\", right: \"1\")"},
  };
  for (const auto& [text, message] : cases) {
    const std::string path = write_file("hw.yaml", text);
    const ChildResult child = in_child(path, std::nullopt, load);
    EXPECT_EQ(child.exit_code, FATAL_EXIT);
    EXPECT_EQ(child.output, message);
  }
}

TEST_F(ConfigLoading, IncompatibleVersionIsNotRescuedByTheNpuId) {
  // The file is tried before the id, and a wrong version ends the load at once instead of falling
  // back to the built-in of that name.
  write_file("dunmar-b0", "version: [2, 0, 0]\n");
  const ChildResult child = in_child("dunmar-b0", std::nullopt, load);
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  EXPECT_TRUE(child.output.starts_with("assertion failed: The given configuration file (w/ version 2.0.0)"))
      << child.output;
}

TEST_F(ConfigLoading, FileNamedLikeABuiltinWinsWhenItLoads) {
  write_file("dunmar-b0", "num_pe: 3\n");
  // The base is still dunmar, not the dunmar-b0 that the file is named after.
  const ChildResult child = in_child("dunmar-b0", std::nullopt, expect_dunmar_with([](Config& c) { c.num_pe = 3; }));
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

TEST_F(ConfigLoading, FileThatFailsToLoadFallsBackToTheBuiltinOfItsName) {
  // None of these may leave traces: the third holds a usable num_pe of 7, yet the built-in
  // dunmar-2pe must come back with its own num_pe of 1.
  const std::string_view texts[] = {
      "num_pe: [\n",                  // not YAML
      "- 1\n- 2\n",                   // not a mapping
      "version: 1.0.0\nnum_pe: 7\n",  // version as a text
      "version: [1, 0]\n",            // version too short
      "num_pe: -1\n",                 // value out of range
      "num_slices: 17179869184\n",    // value out of range
  };
  for (std::string_view text : texts) {
    write_file("dunmar-2pe", text);
    const ChildResult child = in_child("dunmar-2pe", std::nullopt, expect_builtin("dunmar-2pe"));
    EXPECT_EQ(child.exit_code, 0) << text << child.output;
  }
}

TEST_F(ConfigLoading, LoadedRecordIsValidated) {
  // 30 leaves 2 when divided by 4, and that remainder is the left value in the message.
  const std::string path = write_file("hw.yaml", "mac_width: 30\n");
  const ChildResult child = in_child(path, std::nullopt, load);
  EXPECT_EQ(child.exit_code, FATAL_EXIT);
  EXPECT_EQ(child.output, "assertion failed: left == right (left: 2, right: 0)");
}

TEST_F(ConfigLoading, FailedFirstLoadStaysFailed) {
  const ChildResult child = in_child("no-such-config", std::nullopt, [] {
    std::string first;
    try {
      global_config();
    } catch (const FatalError& error) {
      first = error.message();
    }
    if (first.empty()) fatal("the first load did not fail");
    // A good value now changes nothing: the environment was read once.
    setenv("NPU_GLOBAL_CONFIG_PATH", "dunmar", 1);
    try {
      global_config();
    } catch (const FatalError& error) {
      // The second failure must repeat the first word for word. Returning normally lets the child
      // exit with 0, which is the success the parent checks.
      if (error.message() != first) fatal("second failure differs: {}", error.message());
      return;
    }
    // Reached only if global_config() returned, that is, if a later call could recover from the
    // failed one.
    fatal("the second call succeeded");
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

}  // namespace
}  // namespace npu
