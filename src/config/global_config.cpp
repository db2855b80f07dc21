// Choosing, loading and checking the process-wide hardware configuration.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "config/yaml_file.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/once.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* LOG_TARGET = "npu_config::config";
// The host-visible length of a record of format 1.0.0, for a file that gives none.
constexpr std::uint32_t DEFAULT_VALID_LENGTH = 184;

constinit OnceCell<Config> g_global_config;

yaml::Node version_node(const ConfigVersion& version) {
  std::vector<yaml::Node> items;
  for (std::uint32_t part : version) items.push_back(yaml::Node::integer(part));
  return yaml::Node::sequence(std::move(items));
}

// The file's top level as a key map; of two equal keys the later one counts.
Result<yaml::Node> file_key_map(const yaml::Node& root) {
  if (!root.is_mapping()) return fail(yaml::invalid_type(root, "a map"));
  yaml::Node map = yaml::Node::mapping({}, root.mark());
  for (const auto& [key, value] : root.entries()) {
    if (!key.is_scalar()) return fail(yaml::invalid_type(key, "a string"));
    map.set(key.text(), value);
  }
  return map;
}

Result<Config> load_config_file(std::string_view path) {
  auto root = load_yaml(std::filesystem::path(path));
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = file_key_map(*root);
  if (!file) return std::unexpected(std::move(file.error()));

  if (file->find("version") == nullptr) file->set("version", version_node({1, 0, 0}));
  auto version_parts = yaml::read_u32_array(*file->find("version"), 3);
  if (!version_parts) return fail(std::move(version_parts.error()));
  if (file->find("valid_length") == nullptr) file->set("valid_length", yaml::Node::integer(DEFAULT_VALID_LENGTH));

  const ConfigVersion version{at(*version_parts, 0), at(*version_parts, 1), at(*version_parts, 2)};
  check_config_version(version);

  // Laid over the built-in record, the file needs to name only what differs.
  yaml::Node merged = config_to_yaml(dunmar_config());
  for (const auto& [key, value] : file->entries()) merged.set(key.text(), value);
  auto config = config_from_yaml(merged);
  if (!config) return fail(std::move(config.error()));
  return *config;
}

// The process cannot run without a configuration, so the whole report ends it.
Config load_or_fatal(const std::string& value) {
  auto loaded = load_config(value);
  if (!loaded) {
    Report report =
        std::move(loaded.error()).context(fmt::format("'{}' is specified, but failed to load config", value));
    fatal("{}", debug(report));
  }
  return *loaded;
}

}  // namespace

void check_config_version(const ConfigVersion& version) {
  const std::string given = fmt::format("{}.{}.{}", version[0], version[1], version[2]);
  const std::string message =
      fmt::format("The given configuration file (w/ version {}) is not compatible with the current version({}).", given,
                  CURRENT_CONFIG_VERSION);
  assert_eq(fmt::format("{}", version[0]), std::string("1"), message);
  // Every patch level of the current format stays readable; only major and minor decide.
  if (version[1] > 0) fatal(message);
}

Result<Config> load_config(std::string_view value) {
  auto from_file = load_config_file(value);
  if (from_file) return from_file;
  Report report = std::move(from_file.error()).context(std::string(value)).context("cannot load config from a file.");
  if (const Config* builtin = config_by_npu_id(value)) return *builtin;
  return std::unexpected(std::move(report).context("cannot load config by npu id."));
}

Config init_global_config() {
  std::optional<std::string> value = env_var("NPU_GLOBAL_CONFIG_PATH");
  if (!value) value = env_var("ZEK_CONFIG_PATH");

  Config config = value ? load_or_fatal(*value) : dunmar_config();

  NPU_DEBUG(LOG_TARGET, "num_slices: {}", config.num_slices);
  NPU_DEBUG(LOG_TARGET, "global config:\n{:#}", debug(config));
  config.validate();
  return config;
}

const Config& global_config() { return g_global_config.get_or_init(init_global_config); }

}  // namespace npu
