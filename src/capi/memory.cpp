// npu_program_binary and the DRAM and SRAM transfers.
#include <cstdint>
#include <span>

#include "capi/boundary.hpp"
#include "capi/c_layer.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "util/checked.hpp"

namespace npu::capi {

namespace {

std::span<const std::uint8_t> bytes_in(const std::uint8_t* data, std::uint64_t size) {
  return {data, static_cast<std::size_t>(size)};
}

std::span<std::uint8_t> bytes_out(std::uint8_t* data, std::uint64_t size) {
  return {data, static_cast<std::size_t>(size)};
}

enum class Direction : std::uint8_t { Write, Read };

// The vectored walk: the buffers lie back to back in DRAM from `start`.
std::int32_t transfer_vector(::Npu* npu, std::uint64_t start, const HostBuffer* items, std::uint64_t count,
                             Direction direction) {
  const std::int32_t failure = direction == Direction::Write ? code::WRITE_DRAM_FAILED : code::READ_DRAM_FAILED;
  if (npu == nullptr) return failed(null_device(), failure);
  std::expected<DramAddress, UtilsError> address = DramAddress::try_from(start);
  if (!address) return refused(address.error(), code::INVALID_DRAM_ADDRESS);
  if (Result<void> checked = check_data(items, count); !checked) return failed(checked.error(), failure);
  for (std::uint64_t i = 0; i < count; ++i) {
    const HostBuffer& item = items[i];
    if (Result<void> checked = check_data(item.data, item.size); !checked) return failed(checked.error(), failure);
    Result<void> moved = direction == Direction::Write
                             ? npu->device->write_to_dram(*address, bytes_in(item.data, item.size))
                             : npu->device->read_from_dram(*address, bytes_out(item.data, item.size));
    if (!moved) return failed(moved.error(), failure);
    const std::optional<std::uint64_t> next = try_add(address->into_raw(), std::uint64_t{item.size});
    if (!next) {
      return failed(
          Report(fmt::format("DRAM range ends beyond 2^64 (address: {}, size: {})", address->into_raw(), item.size)),
          failure);
    }
    address = DramAddress::try_from(*next);
    if (!address) return refused(address.error(), failure);
  }
  return code::OK;
}

}  // namespace

}  // namespace npu::capi

using npu::capi::at_c_boundary;
using npu::capi::failed;
using npu::capi::refused;
namespace code = npu::capi::code;

extern "C" {

NPU_API int32_t npu_program_binary(Npu* npu, const uint8_t* binary, uint32_t length) {
  return at_c_boundary(code::PROGRAM_FAILED, [&] {
    if (npu == nullptr) return failed(npu::capi::null_device(), code::PROGRAM_FAILED);
    if (npu::Result<void> checked = npu::capi::check_data(binary, length); !checked) {
      return failed(checked.error(), code::PROGRAM_FAILED);
    }
    npu::Result<void> loaded = npu->device->program_binary(npu::capi::bytes_in(binary, length));
    if (!loaded) return failed(loaded.error(), code::PROGRAM_FAILED);
    return code::OK;
  });
}

NPU_API int32_t npu_write_to_dram(Npu* npu, uint64_t dram_address, const uint8_t* data, uint32_t size) {
  return at_c_boundary(code::WRITE_DRAM_FAILED, [&] {
    std::expected<npu::DramAddress, npu::UtilsError> address = npu::DramAddress::try_from(dram_address);
    if (!address) return refused(address.error(), code::INVALID_DRAM_ADDRESS);
    if (npu == nullptr) return failed(npu::capi::null_device(), code::WRITE_DRAM_FAILED);
    if (npu::Result<void> checked = npu::capi::check_data(data, size); !checked) {
      return failed(checked.error(), code::WRITE_DRAM_FAILED);
    }
    npu::Result<void> written = npu->device->write_to_dram(*address, npu::capi::bytes_in(data, size));
    if (!written) return failed(written.error(), code::WRITE_DRAM_FAILED);
    return code::OK;
  });
}

NPU_API int32_t npu_read_from_dram(Npu* npu, uint64_t dram_address, uint32_t size, uint8_t* out) {
  return at_c_boundary(code::READ_DRAM_FAILED, [&] {
    std::expected<npu::DramAddress, npu::UtilsError> address = npu::DramAddress::try_from(dram_address);
    if (!address) return refused(address.error(), code::INVALID_DRAM_ADDRESS);
    if (npu == nullptr) return failed(npu::capi::null_device(), code::READ_DRAM_FAILED);
    if (npu::Result<void> checked = npu::capi::check_data(out, size); !checked) {
      return failed(checked.error(), code::READ_DRAM_FAILED);
    }
    npu::Result<void> read = npu->device->read_from_dram(*address, npu::capi::bytes_out(out, size));
    if (!read) return failed(read.error(), code::READ_DRAM_FAILED);
    return code::OK;
  });
}

NPU_API int32_t npu_write_to_dram_vector(Npu* npu, uint64_t dram_address, const HostBuffer* items, uint64_t count) {
  return at_c_boundary(code::WRITE_DRAM_FAILED, [&] {
    return npu::capi::transfer_vector(npu, dram_address, items, count, npu::capi::Direction::Write);
  });
}

NPU_API int32_t npu_read_from_dram_vector(Npu* npu, uint64_t dram_address, const HostBuffer* items, uint64_t count) {
  return at_c_boundary(code::READ_DRAM_FAILED, [&] {
    return npu::capi::transfer_vector(npu, dram_address, items, count, npu::capi::Direction::Read);
  });
}

NPU_API int32_t npu_write_to_sram(Npu* npu, uint16_t pe_id, uint32_t sram_address, const uint8_t* data, uint32_t size) {
  return at_c_boundary(code::WRITE_SRAM_FAILED, [&] {
    std::expected<npu::PeId, npu::ConvertError> pe = npu::PeId::try_from(pe_id);
    if (!pe) return refused(pe.error(), code::INVALID_PE_ID);
    if (npu == nullptr) return failed(npu::capi::null_device(), code::WRITE_SRAM_FAILED);
    if (npu::Result<void> checked = npu::capi::check_data(data, size); !checked) {
      return failed(checked.error(), code::WRITE_SRAM_FAILED);
    }
    npu::Result<void> written = npu->device->write_to_sram(*pe, sram_address, npu::capi::bytes_in(data, size));
    if (!written) return failed(written.error(), code::WRITE_SRAM_FAILED);
    return code::OK;
  });
}

NPU_API int32_t npu_read_from_sram(Npu* npu, uint16_t pe_id, uint32_t sram_address, uint32_t size, uint8_t* out) {
  return at_c_boundary(code::READ_SRAM_FAILED, [&] {
    std::expected<npu::PeId, npu::ConvertError> pe = npu::PeId::try_from(pe_id);
    if (!pe) return refused(pe.error(), code::INVALID_PE_ID);
    if (npu == nullptr) return failed(npu::capi::null_device(), code::READ_SRAM_FAILED);
    if (npu::Result<void> checked = npu::capi::check_data(out, size); !checked) {
      return failed(checked.error(), code::READ_SRAM_FAILED);
    }
    npu::Result<void> read = npu->device->read_from_sram(*pe, sram_address, npu::capi::bytes_out(out, size));
    if (!read) return failed(read.error(), code::READ_SRAM_FAILED);
    return code::OK;
  });
}

}  // extern "C"
