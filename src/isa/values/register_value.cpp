/*
 * Checks raw bytes into a register value and writes the debug texts of the operand types.
 */
#include "isa/values/register_value.hpp"

namespace npu {

std::expected<RegisterValue, IsaValueError> RegisterValue::try_from_bytes(std::span<const std::uint8_t> bytes) {
  // Tested before the indexing below, which would otherwise read past a shorter span.
  if (bytes.size() != 4) return std::unexpected(IsaValueError::invalid_bytes_conversion(bytes.size()));
  return RegisterValue({bytes[0], bytes[1], bytes[2], bytes[3]});
}

void debug_fmt(DebugOut& out, const RegisterValue& value) {
  out.debug_tuple("RegisterValue").field(value.bytes()).finish();
}

void debug_fmt(DebugOut& out, const Memory& memory) { out.debug_tuple("Memory").field(memory.bytes).finish(); }

void debug_fmt(DebugOut& out, OperandKind kind) {
  switch (kind) {
    case OperandKind::Scalar: out.write("Scalar"); return;
    case OperandKind::Memory: out.write("Memory"); return;
  }
  // Reached only when the value matches no enumerator: a cast 2 prints OperandKind(2).
  out.write(fmt::format("OperandKind({})", static_cast<unsigned>(kind)));
}

}  // namespace npu
