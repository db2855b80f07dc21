// The hardware configurations carried inside the library, made into records
// from the table in builtin_configs.def while the library is compiled.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace npu {

namespace {

consteval std::uint64_t operator""_KiB(unsigned long long count) { return count << 10; }
consteval std::uint64_t operator""_MiB(unsigned long long count) { return count << 20; }
consteval std::uint64_t operator""_GiB(unsigned long long count) { return count << 30; }

constexpr ConfigVersion V1_0_0{1, 0, 0};
constexpr ConfigVersion V1_0_3{1, 0, 3};

constexpr std::string_view NPU_IDS[] = {
#define NPU_BUILTIN_IDS(...) __VA_ARGS__
#define NPU_BUILTIN(field, ...)
#include "config/builtin_configs.def"
#undef NPU_BUILTIN
#undef NPU_BUILTIN_IDS
};

constexpr std::size_t NUM_BUILTINS = std::size(NPU_IDS);

// Designators out of declaration order, or given twice, do not compile; with a
// row for every field, no field of a record is left out of the table.
constexpr std::size_t NUM_ROWS = 0
#define NPU_BUILTIN_IDS(...)
#define NPU_BUILTIN(field, ...) +1
#include "config/builtin_configs.def"
#undef NPU_BUILTIN
#undef NPU_BUILTIN_IDS
    ;
static_assert(NUM_ROWS == CONFIG_NUM_FIELDS, "a row for every field of the record");

// A row's value in one column; a row without a cell for every column does not
// compile.
template <class T, std::size_t N>
consteval T cell(std::size_t column, const T (&cells)[N]) {
  static_assert(N == NUM_BUILTINS, "a cell for every column");
  return cells[column];
}

consteval Config column_record(std::size_t column) {
  return Config{
#define NPU_BUILTIN_IDS(...)
#define NPU_BUILTIN(field, ...) .field = cell<decltype(Config::field)>(column, {__VA_ARGS__}),
#include "config/builtin_configs.def"
#undef NPU_BUILTIN
#undef NPU_BUILTIN_IDS
  };
}

struct BuiltinConfig {
  std::string_view npu_id;
  Config record;
};

consteval std::array<BuiltinConfig, NUM_BUILTINS> table_columns() {
  std::array<BuiltinConfig, NUM_BUILTINS> builtins{};
  for (std::size_t column = 0; column < NUM_BUILTINS; ++column) {
    builtins[column] = {NPU_IDS[column], column_record(column)};
  }
  return builtins;
}

constexpr std::array<BuiltinConfig, NUM_BUILTINS> BUILTINS = table_columns();
static_assert(BUILTINS.front().npu_id == "dunmar", "the default is the first column");

constexpr std::size_t id_length(std::string_view npu_id) { return npu_id.size(); }

// The shortest and the longest npu id: nothing outside can match.
constexpr std::size_t MIN_NPU_ID_LENGTH = std::ranges::min(NPU_IDS, {}, id_length).size();
constexpr std::size_t MAX_NPU_ID_LENGTH = std::ranges::max(NPU_IDS, {}, id_length).size();

// Every npu id is ASCII, and no character outside ASCII lower-cases to one of
// the letters the ids use, so ASCII lower-casing decides a match exactly as
// full Unicode lower-casing would; other bytes pass through and match nothing.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

const Config* config_by_npu_id(std::string_view npu_id) {
  if (npu_id.size() < MIN_NPU_ID_LENGTH || npu_id.size() > MAX_NPU_ID_LENGTH) return nullptr;
  const std::string lower = ascii_lower(npu_id);
  for (const BuiltinConfig& builtin : BUILTINS) {
    if (builtin.npu_id == lower) return &builtin.record;
  }
  return nullptr;
}

const Config& dunmar_config() { return BUILTINS.front().record; }

}  // namespace npu
