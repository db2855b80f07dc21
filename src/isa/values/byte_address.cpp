#include "isa/values/byte_address.hpp"

#include "config/config.hpp"

namespace npu {

std::uint64_t FetchWordAligned::alignment() { return global_config().sram_access_width; }

std::uint64_t MacAligned::alignment() { return global_config().mac_width; }

void display_fmt(std::string& out, const ByteAddress<FetchWordAligned>& value) {
  out += fmt::format("{}", value.byte_offset());
}

}  // namespace npu
