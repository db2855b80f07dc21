// The task operand functions: they check their arguments in a fixed order
// and hand the operand to the device, which queues it at its PE. How the
// task then fares reaches the host only through npu_wait_for_commit.
#include <cstdint>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "device/operand.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"

namespace npu::capi {

namespace {

// The body shared by the scalar and the memory operand.
std::int32_t send_operand(::Npu* npu, std::uint16_t pe_id, std::uint16_t task_id, std::uint8_t operand_index,
                          Operand operand) {
  std::expected<PeId, ConvertError> pe = PeId::try_from(pe_id);
  if (!pe) return refused(pe.error(), code::INVALID_PE_ID);
  std::expected<TaskIndex, ConvertError> task = TaskIndex::try_from(task_id);
  if (!task) return refused(task.error(), code::INVALID_TASK_ID);
  std::expected<OperandIndex, ConvertError> index = OperandIndex::try_from(operand_index);
  if (!index) return refused(index.error(), code::INVALID_OPERAND_INDEX);
  if (npu == nullptr) return failed(null_device(), code::SEND_OPERAND_FAILED);
  Result<void> sent = npu->device->send_operand(*pe, *task, *index, std::move(operand));
  if (!sent) return failed(sent.error(), code::SEND_OPERAND_FAILED);
  return code::OK;
}

Operand scalar(std::uint32_t value) { return operand::Scalar{RegisterValue::from_u32(value)}; }

}  // namespace

}  // namespace npu::capi

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::refused;
namespace code = npu::capi::code;

extern "C" {

NPU_API int32_t npu_send_operand_scalar(Npu* npu, uint16_t pe_id, uint16_t task_id, uint8_t operand_index,
                                        uint32_t value) {
  return at_c_boundary(code::SEND_OPERAND_FAILED, [&] {
    return npu::capi::send_operand(npu, pe_id, task_id, operand_index, npu::capi::scalar(value));
  });
}

NPU_API int32_t npu_send_operand_memory(Npu* npu, uint16_t pe_id, uint16_t task_id, uint8_t operand_index,
                                        uint64_t dram_address, uint32_t size) {
  return at_c_boundary(code::SEND_OPERAND_FAILED, [&] {
    std::expected<npu::DramAddress, npu::UtilsError> address = npu::DramAddress::try_from(dram_address);
    if (!address) return refused(address.error(), code::INVALID_DRAM_ADDRESS);
    std::expected<npu::DramSize, npu::UtilsError> bytes = npu::DramSize::try_from(size);
    if (!bytes) return refused(bytes.error(), code::INVALID_DRAM_SIZE);
    return npu::capi::send_operand(npu, pe_id, task_id, operand_index, npu::operand::DramMemory{*address, *bytes});
  });
}

NPU_API int32_t npu_send_operand_triple(Npu* npu, uint16_t pe_id, uint16_t task_id, uint32_t value0, uint32_t value1,
                                        uint32_t value2) {
  return at_c_boundary(code::SEND_OPERAND_FAILED, [&] {
    std::expected<npu::PeId, npu::ConvertError> pe = npu::PeId::try_from(pe_id);
    if (!pe) return refused(pe.error(), code::INVALID_PE_ID);
    std::expected<npu::TaskIndex, npu::ConvertError> task = npu::TaskIndex::try_from(task_id);
    if (!task) return refused(task.error(), code::INVALID_TASK_ID);
    if (npu == nullptr) return failed(npu::capi::null_device(), code::SEND_OPERAND_FAILED);
    npu::Result<void> sent = npu->device->send_operand_triple(*pe, *task, npu::capi::scalar(value0),
                                                              npu::capi::scalar(value1), npu::capi::scalar(value2));
    if (!sent) return failed(sent.error(), code::SEND_OPERAND_FAILED);
    return code::OK;
  });
}

}  // extern "C"
