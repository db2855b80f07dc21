#pragma once
// The contents of one 32-bit register as the hardware holds it (four bytes,
// lowest first), the byte payload of a memory operand, and the kind of a task
// operand.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "isa/values/isa_value_error.hpp"
#include "util/debug.hpp"

namespace npu {

class RegisterValue {
 public:
  constexpr RegisterValue() = default;

  static constexpr RegisterValue from_u32(std::uint32_t word) {
    return RegisterValue({static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
  }
  static constexpr RegisterValue from_raw(std::uint32_t word) { return from_u32(word); }
  // The float's bit pattern, unchanged.
  static RegisterValue from_f32(float value) { return from_u32(std::bit_cast<std::uint32_t>(value)); }
  // Exactly four bytes, lowest first; any other length is InvalidBytesConversion.
  static std::expected<RegisterValue, IsaValueError> try_from_bytes(std::span<const std::uint8_t> bytes);

  constexpr std::uint32_t to_u32() const {
    return static_cast<std::uint32_t>(bytes_[0]) | (static_cast<std::uint32_t>(bytes_[1]) << 8) |
           (static_cast<std::uint32_t>(bytes_[2]) << 16) | (static_cast<std::uint32_t>(bytes_[3]) << 24);
  }
  constexpr std::uint32_t into_raw() const { return to_u32(); }
  float to_f32() const { return std::bit_cast<float>(to_u32()); }
  constexpr const std::array<std::uint8_t, 4>& bytes() const { return bytes_; }
  static constexpr std::uint32_t bit_width() { return 32; }

  bool operator==(const RegisterValue&) const = default;

 private:
  explicit constexpr RegisterValue(std::array<std::uint8_t, 4> bytes) : bytes_(bytes) {}

  std::array<std::uint8_t, 4> bytes_{};
};

// RegisterValue([b0, b1, b2, b3]).
void debug_fmt(DebugOut& out, const RegisterValue& value);

// The bytes of a memory operand, carried by value.
struct Memory {
  std::vector<std::uint8_t> bytes;

  static Memory from_vec(std::vector<std::uint8_t>&& bytes) { return Memory{std::move(bytes)}; }

  bool operator==(const Memory&) const = default;
};

// Memory([..]).
void debug_fmt(DebugOut& out, const Memory& memory);

enum class OperandKind : std::uint8_t { Scalar = 0, Memory = 1 };

// "Scalar" or "Memory".
void debug_fmt(DebugOut& out, OperandKind kind);

}  // namespace npu
