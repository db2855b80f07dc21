#pragma once
// What the C functions share: the device handle behind the C `Npu`, the
// result codes, and the logging of a failure at the boundary.
//
// Contract: a failing function logs exactly one error-level event with
// target "npu_sim::capi" (the debug form of the report or of the argument's
// value error) and returns its fixed code; a successful one logs nothing here.

#include <cstdint>
#include <memory>
#include <string_view>

#include "capi/boundary.hpp"
#include "device/npu.hpp"
#include "npu/npu.h"
#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

// The C handle: the device object on the heap, owned by the host.
struct Npu {
  std::unique_ptr<npu::Npu> device;
};

namespace npu::capi {

// The result codes, named as in result_codes.def.
namespace code {
#define NPU_RESULT_CODE(name, number, meaning) inline constexpr std::int32_t name = number;
#include "capi/result_codes.def"
#undef NPU_RESULT_CODE
}  // namespace code

// Logs "{:?}" of the report, for a function that has no code to return.
inline void log_failure(const Report& report) { NPU_ERROR(TARGET, "{}", debug(report)); }

// Logs "{:?}" of the report and returns `code`.
inline std::int32_t failed(const Report& report, std::int32_t code) {
  log_failure(report);
  return code;
}

// Logs "{:?}" of an argument's value error and returns `code`.
template <class E>
std::int32_t refused(const E& value_error, std::int32_t code) {
  NPU_ERROR(TARGET, "{}", debug(value_error));
  return code;
}

// A pointer the function needs, refused before anything is written.
inline Report null_pointer(const char* name) { return Report(fmt::format("the {} pointer is null", name)); }
inline Report null_device() { return null_pointer("device"); }

// A data pointer that must point at `size` bytes.
inline Result<void> check_data(const void* data, std::uint64_t size) {
  if (data == nullptr && size != 0) return fail(fmt::format("the data pointer is null for {} bytes", size));
  return {};
}

}  // namespace npu::capi
