#pragma once
// Fresh temporary directories for tests that write files (configuration
// files, trace output), and a fixture for the trace files of a child
// process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/subprocess.hpp"

namespace npu::testing {

// A new, empty directory under the system's temporary directory.
inline std::filesystem::path make_temp_dir(std::string_view prefix = "npu-test") {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
  return pattern;
}

// A fixture whose every test gets its own directory `dir_`, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// A fixture for the trace a process writes under "npu_sim_log" of its
// working directory: each child runs in the test's directory with the
// trace asked for (or not, `dump_sim_trace` empty) and the log
// configuration `log_yaml` (the defaults when there is none), free of the
// other variables the library reads.
class TraceDirTest : public TempDirTest {
 protected:
  ChildResult in_trace_dir(const std::function<void()>& body, std::optional<std::string> dump_sim_trace,
                           std::optional<std::string_view> log_yaml) const {
    std::optional<std::string> config_path;
    if (log_yaml) {
      config_path = (dir_ / "log.yaml").string();
      std::ofstream(*config_path) << *log_yaml;
    }
    const std::filesystem::path dir = dir_;
    return run_isolated(
        [&] {
          std::filesystem::current_path(dir);
          body();
        },
        {{"DUMP_SIM_TRACE", std::move(dump_sim_trace)},
         {"NPU_SIM_LOG_CONFIG_PATH", config_path},
         {"NPU_GLOBAL_CONFIG_PATH", std::nullopt},
         {"ZEK_CONFIG_PATH", std::nullopt},
         {"SINGLE_THREAD_EXECUTOR", std::nullopt}});
  }

  std::filesystem::path log_dir() const { return dir_ / "npu_sim_log"; }

  // The files of the log directory, by name.
  std::vector<std::filesystem::path> trace_files() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

}  // namespace npu::testing
