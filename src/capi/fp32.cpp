// The FP32 divide and square-root units as C functions: each call builds a
// fresh unit, evaluates it once on the inputs and discards it. They report
// nothing and cannot fail.
#include <cstdint>

#include "alu/fp32_divide.hpp"
#include "alu/fp32_sqrt.hpp"
#include "npu/npu.h"

extern "C" {

NPU_API void fp32_divide_model(const uint32_t* a, const uint32_t* b, uint32_t* z) {
  *z = npu::fp32_divide_unit(*a, *b);
}

NPU_API void fp32_sqrt_model(const uint32_t* a, uint32_t* z) { *z = npu::fp32_sqrt_unit(*a); }

}  // extern "C"
