// npu_dram_alloc, npu_dram_free and the host buffers. None of them checks the
// calling thread: they touch only the device's allocator, behind its mutex,
// and the process-wide table of host buffers.
#include <cstdint>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "device/host_buffers.hpp"
#include "isa/values/dram_address.hpp"

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::refused;
using npu::capi::code::BUFFER_ALLOC_FAILED;
using npu::capi::code::DRAM_ALLOC_FAILED;

extern "C" {

NPU_API int32_t npu_dram_alloc(Npu* npu, uint32_t size, uint64_t* out) {
  return at_c_boundary(DRAM_ALLOC_FAILED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), DRAM_ALLOC_FAILED);
    // Checked before the range is taken, which nobody could release otherwise.
    if (out == nullptr) return failed(npu::capi::null_pointer("out"), DRAM_ALLOC_FAILED);
    npu::Result<npu::DramAddress> address = npu->device->dram_alloc(size);
    if (!address) return failed(address.error(), DRAM_ALLOC_FAILED);
    *out = address->into_raw();
    return npu::capi::code::OK;
  });
}

// No code to return: a refused release is logged and changes nothing.
NPU_API void npu_dram_free(Npu* npu, uint64_t dram_address) {
  at_c_boundary([&] {
    if (npu == nullptr) {
      (void)failed(npu::capi::null_device(), DRAM_ALLOC_FAILED);
      return;
    }
    std::expected<npu::DramAddress, npu::UtilsError> address = npu::DramAddress::try_from(dram_address);
    if (!address) {
      (void)refused(address.error(), npu::capi::code::INVALID_DRAM_ADDRESS);
      return;
    }
    if (npu::Result<void> released = npu->device->dram_free(*address); !released) {
      (void)failed(released.error(), DRAM_ALLOC_FAILED);
    }
  });
}

NPU_API int32_t npu_buffer_alloc(uint32_t size, void** out) {
  return at_c_boundary(BUFFER_ALLOC_FAILED, [&] {
    if (out == nullptr) return failed(npu::capi::null_pointer("out"), BUFFER_ALLOC_FAILED);
    npu::Result<void*> buffer = npu::host_buffer_alloc(size);
    if (!buffer) return failed(buffer.error(), BUFFER_ALLOC_FAILED);
    *out = *buffer;
    return npu::capi::code::OK;
  });
}

NPU_API void npu_buffer_free(void* buffer) {
  at_c_boundary([&] { npu::host_buffer_free(buffer); });
}

}  // extern "C"
