#pragma once
// Fresh temporary directories for tests that write files (configuration
// files, trace output).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace npu::testing
