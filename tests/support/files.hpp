#pragma once
// Reading back what a test wrote to disk (trace files).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace npu::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace npu::testing
