// npu_read_pc, the parameter functions and the idle functions: the simulated
// device answers them without any request to its actors.
#include <cstdint>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "isa/values/indexes.hpp"

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::refused;
namespace code = npu::capi::code;

extern "C" {

// The simulated PE keeps no program counter the host could sample: it
// reads 0, also while a task runs.
NPU_API int32_t npu_read_pc(Npu* npu, uint16_t pe_id, uint32_t* out) {
  return at_c_boundary(code::NOT_CREATED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::NOT_CREATED);
    std::expected<npu::PeId, npu::ConvertError> pe = npu::PeId::try_from(pe_id);
    if (!pe) return refused(pe.error(), code::INVALID_PE_ID);
    if (out == nullptr) return failed(npu::capi::null_pointer("out"), code::NOT_CREATED);
    npu->device->check_thread();
    *out = 0;
    return code::OK;
  });
}

NPU_API int32_t npu_get_param(Npu* npu, Param* param) {
  return at_c_boundary(code::NOT_CREATED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::NOT_CREATED);
    if (param == nullptr) return failed(npu::capi::null_pointer("param"), code::NOT_CREATED);
    param->value = npu->device->get_param();
    return code::OK;
  });
}

NPU_API int32_t npu_set_param(Npu* npu, const Param* /*param*/) {
  return at_c_boundary(code::NOT_CREATED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::NOT_CREATED);
    npu->device->check_thread();
    return code::OK;
  });
}

// A simulated device has no power state: not even the device is read.
NPU_API int32_t npu_enter_idle(Npu* /*npu*/) { return code::OK; }

NPU_API int32_t npu_exit_idle(Npu* /*npu*/) { return code::OK; }

}  // extern "C"
