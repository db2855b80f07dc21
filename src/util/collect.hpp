#pragma once
// Narrowing a list of 64-bit integers into the 32-bit fields of the hardware.
// The caller turns a set error flag into its own conversion error.

#include <cstdint>
#include <utility>
#include <vector>

namespace npu {

// The values as signed 32-bit integers, in order. At the first value outside
// the signed 32-bit range, `error` is set and the result ends before that
// value; `error` is never cleared, so one flag can collect several lists.
// The input list is consumed in every case.
inline std::vector<std::int32_t> collect_i32_checked(std::vector<std::int64_t> values, bool& error) {
  std::vector<std::int32_t> result;
  result.reserve(values.size());
  for (const std::int64_t value : values) {
    if (!std::in_range<std::int32_t>(value)) {
      error = true;
      break;
    }
    result.push_back(static_cast<std::int32_t>(value));
  }
  return result;
}

}  // namespace npu
