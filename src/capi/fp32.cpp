// The FP32 divide and square-root units as C functions: each call builds a
// fresh unit, evaluates it once on the inputs and discards it. They cannot
// fail; a NULL pointer, which they have no code to report, is logged and
// nothing is written.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "alu/fp32_divide.hpp"
#include "alu/fp32_sqrt.hpp"
#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "npu/npu.h"

namespace {

// Logs the first NULL argument by its name in the header.
bool refuses_null(std::initializer_list<std::pair<const char*, const void*>> arguments) {
  for (const auto& [name, pointer] : arguments) {
    if (pointer == nullptr) {
      npu::capi::log_failure(npu::capi::null_pointer(name));
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

NPU_API void fp32_divide_model(const uint32_t* a, const uint32_t* b, uint32_t* z) {
  npu::capi::at_c_boundary([&] {
    if (refuses_null({{"a", a}, {"b", b}, {"z", z}})) return;
    *z = npu::fp32_divide_unit(*a, *b);
  });
}

NPU_API void fp32_sqrt_model(const uint32_t* a, uint32_t* z) {
  npu::capi::at_c_boundary([&] {
    if (refuses_null({{"a", a}, {"z", z}})) return;
    *z = npu::fp32_sqrt_unit(*a);
  });
}

}  // extern "C"
