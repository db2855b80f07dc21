// The list of result codes at the top of the public header, the only place a
// host reads them, against the table the C functions take their codes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using CodeList = std::vector<std::pair<std::int32_t, std::string>>;

const CodeList TABLE = {
#define NPU_RESULT_CODE(name, number, meaning) {number, meaning},
#include "capi/result_codes.def"
#undef NPU_RESULT_CODE
};

// The lines " *     10  meaning" that follow the header's "no symbolic names:".
CodeList header_list() {
  std::ostringstream text;
  text << std::ifstream(NPU_PUBLIC_HEADER).rdbuf();
  const std::string header = text.str();
  const std::string marker = "there are no symbolic names:\n";
  const std::size_t list = header.find(marker);
  EXPECT_NE(list, std::string::npos) << NPU_PUBLIC_HEADER;
  if (list == std::string::npos) return {};

  std::istringstream lines(header.substr(list + marker.size()));
  CodeList codes;
  std::string line;
  while (std::getline(lines, line) && line.starts_with(" *")) {
    std::istringstream entry(line.substr(2));
    std::int32_t number = 0;
    if (!(entry >> number)) break;
    std::string meaning;
    std::getline(entry >> std::ws, meaning);
    codes.emplace_back(number, meaning);
  }
  return codes;
}

TEST(ResultCodes, HeaderListsEveryCodeOfTheTableWithItsMeaning) { EXPECT_EQ(header_list(), TABLE); }

TEST(ResultCodes, NoTwoFailuresShareANumber) {
  std::vector<std::int32_t> numbers;
  for (const auto& [number, meaning] : TABLE) numbers.push_back(number);
  std::ranges::sort(numbers);
  EXPECT_EQ(std::ranges::adjacent_find(numbers), numbers.end());
}

}  // namespace
