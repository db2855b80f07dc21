#pragma once
// Loading YAML files for the configuration module: the hardware
// configuration file and the log configuration file.

#include <filesystem>

#include "util/report.hpp"
#include "util/yaml.hpp"

namespace npu {

// Reads the whole file as UTF-8 text and parses it as one YAML document. A
// failure to open or read, bytes that are not UTF-8 and a parse error come
// back as a report carrying the operating system's or the reader's error.
Result<yaml::Node> load_yaml(const std::filesystem::path& path);

// The path unchanged when it is absolute, else the working directory joined
// with it; an unreadable working directory is fatal.
std::filesystem::path to_absolute_path(const std::filesystem::path& path);

}  // namespace npu
