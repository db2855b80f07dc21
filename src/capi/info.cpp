// The information functions. The revision and the build time are fixed by
// the build (NPU_GIT_SHORT_HASH, NPU_BUILD_TIMESTAMP).
#include "capi/boundary.hpp"
#include "npu/npu.h"

namespace {

constexpr char HAL_TYPE[] = "sim";
constexpr char VERSION[] = "0.10.0-dev";
constexpr char GIT_SHORT_HASH[] = NPU_GIT_SHORT_HASH;
constexpr char BUILD_TIMESTAMP[] = NPU_BUILD_TIMESTAMP;

static_assert(sizeof GIT_SHORT_HASH == 9 + 1, "9 hexadecimal digits");
static_assert(sizeof BUILD_TIMESTAMP == 20 + 1, "YYYY-MM-DDTHH:MM:SSZ");

}  // namespace

extern "C" {

NPU_API const char* get_hal_type(void) {
  return npu::capi::at_c_boundary([] { return HAL_TYPE; });
}
NPU_API const char* version(void) {
  return npu::capi::at_c_boundary([] { return VERSION; });
}
NPU_API const char* git_short_hash(void) {
  return npu::capi::at_c_boundary([] { return GIT_SHORT_HASH; });
}
NPU_API const char* build_timestamp(void) {
  return npu::capi::at_c_boundary([] { return BUILD_TIMESTAMP; });
}

}  // extern "C"
