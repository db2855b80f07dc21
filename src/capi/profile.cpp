// The profile-queue functions. Each names a queue by its id (a PE id) and
// its side: `host_side` 0 is the ring the PE writes, any other value the
// ring the device object keeps for the host.
#include <cstdint>
#include <span>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "util/checked.hpp"

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::null_pointer;
namespace code = npu::capi::code;

extern "C" {

NPU_API int32_t npu_profile_queue_alloc(Npu* npu, uint16_t queue_id, uint32_t host_side, uint32_t num_entries) {
  return at_c_boundary(code::PROFILE_ALLOC_FAILED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::PROFILE_ALLOC_FAILED);
    npu::Result<void> allocated = npu->device->profile_queue_alloc(queue_id, host_side != 0, num_entries);
    if (!allocated) return failed(allocated.error(), code::PROFILE_ALLOC_FAILED);
    return code::OK;
  });
}

NPU_API int32_t npu_profile_queue_dealloc(Npu* npu, uint16_t queue_id, uint32_t host_side) {
  return at_c_boundary(code::PROFILE_DEALLOC_FAILED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::PROFILE_DEALLOC_FAILED);
    npu::Result<void> released = npu->device->profile_queue_dealloc(queue_id, host_side != 0);
    if (!released) return failed(released.error(), code::PROFILE_DEALLOC_FAILED);
    return code::OK;
  });
}

// Reads the device object's table only: no thread check, no request.
NPU_API int32_t npu_get_profile_queue_base(Npu* npu, uint16_t queue_id, uint32_t host_side, uint64_t* out) {
  return at_c_boundary(code::PROFILE_BASE_NO_SUCH_QUEUE, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::PROFILE_BASE_NO_SUCH_QUEUE);
    if (out == nullptr) return failed(null_pointer("out"), code::PROFILE_BASE_NO_SUCH_QUEUE);
    npu::Result<std::uint64_t> base = npu->device->profile_queue_base(queue_id, host_side != 0);
    if (!base) return failed(base.error(), code::PROFILE_BASE_NO_SUCH_QUEUE);
    *out = *base;
    return code::OK;
  });
}

NPU_API int32_t npu_profile_queue_pop(Npu* npu, uint16_t queue_id, uint32_t host_side, uint64_t* entries,
                                      uint32_t* out_count) {
  return at_c_boundary(code::PROFILE_POP_FAILED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::PROFILE_POP_FAILED);
    // The host's buffer has room for the ring's capacity, as the reader knows it now.
    npu::Result<npu::ProfileQueueState> reader = npu->device->profile_queue_reader(queue_id, host_side != 0);
    if (!reader) return failed(reader.error(), code::PROFILE_POP_NO_SUCH_QUEUE);
    const std::uint64_t bytes = std::uint64_t{reader->capacity} * sizeof(std::uint64_t);
    if (npu::Result<void> data = npu::capi::check_data(entries, bytes); !data) {
      return failed(data.error(), code::PROFILE_POP_FAILED);
    }
    if (out_count == nullptr) return failed(null_pointer("count"), code::PROFILE_POP_FAILED);
    npu::Result<std::size_t> popped =
        npu->device->profile_queue_pop(queue_id, host_side != 0, std::span<std::uint64_t>(entries, reader->capacity));
    if (!popped) return failed(popped.error(), code::PROFILE_POP_FAILED);
    *out_count = npu::convert<std::uint32_t>(*popped);
    return code::OK;
  });
}

}  // extern "C"
