#include "device/pe_environment.hpp"

namespace npu {

Result<std::vector<std::uint8_t>> PeTaskHost::read_dram(DramAddress address, DramSize size) {
  Result<Bytes> bytes = subsystem_.ask(ReadDram{address, size});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  assert_eq(bytes->size(), size.into_raw(), "a DRAM read replies the bytes asked for");
  return std::move(*bytes);
}

}  // namespace npu
