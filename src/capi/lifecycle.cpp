// create_npu, destroy_npu and npu_get_config.
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "config/config.hpp"

// The host receives the configuration byte for byte: the C record must lay
// out every field exactly as the internal one does.
static_assert(sizeof(::Config) == sizeof(npu::Config));
static_assert(alignof(::Config) == alignof(npu::Config));
static_assert(std::is_trivially_copyable_v<npu::Config>);
#define NPU_CONFIG_FIELD(name, type, offset, fallback)                                 \
  static_assert(offsetof(::Config, name) == (offset), "C offset of " #name);           \
  static_assert(offsetof(npu::Config, name) == (offset), "internal offset of " #name); \
  static_assert(sizeof(::Config::name) == sizeof(npu::Config::name), "C width of " #name);
#include "config/config_fields.def"
#undef NPU_CONFIG_FIELD

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::null_pointer;
namespace code = npu::capi::code;

extern "C" {

NPU_API int32_t create_npu(const void* /*unused*/, Npu** out) {
  return at_c_boundary(code::NOT_CREATED, [&] {
    // Checked first: a device nobody could be handed would start its threads for nothing.
    if (out == nullptr) return failed(null_pointer("out"), code::NOT_CREATED);
    npu::Result<std::unique_ptr<npu::Npu>> device = npu::Npu::create();
    if (!device) return failed(device.error(), code::NOT_CREATED);
    *out = new Npu{std::move(*device)};
    return code::OK;
  });
}

NPU_API void destroy_npu(Npu* npu) {
  at_c_boundary([&] {
    // A host's cleanup path may hand over a device it never got; that must not end the host.
    if (npu == nullptr) {
      npu::capi::log_failure(npu::capi::null_device());
      return;
    }
    const std::unique_ptr<Npu> handle(npu);
    // A broken rule that ended an actor of the device is raised here, after
    // every thread has ended and the device is gone.
    if (std::optional<npu::FatalError> fatal_error = npu::Npu::destroy(std::move(handle->device))) throw *fatal_error;
  });
}

NPU_API int32_t npu_get_config(Npu* npu, Config* out) {
  return at_c_boundary(code::NOT_CREATED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::NOT_CREATED);
    if (out == nullptr) return failed(null_pointer("out"), code::NOT_CREATED);
    npu->device->check_thread();
    std::memcpy(out, &npu::global_config(), sizeof(Config));
    return code::OK;
  });
}

}  // extern "C"
