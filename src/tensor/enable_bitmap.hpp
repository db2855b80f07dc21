#pragma once
// The ExecuteTensorUnit enable bitmap, which selects the tensor operation and
// switches the engines after the dot-product engine on or off.

#include <cstdint>
#include <optional>
#include <string>

namespace npu {

// The operand of ExecuteTensorUnit, kept as given. Its low three bits enter
// the operation masks; the stage bits switch the engines after the
// dot-product engine on or off.
class EnableBitmap {
 public:
  static constexpr std::uint32_t GLOBAL_ADDER_TREE = 0x08;
  static constexpr std::uint32_t TRANSPOSE_ENGINE = 0x10;
  static constexpr std::uint32_t DPE_OUTPUT = 0x20;
  static constexpr std::uint32_t VECTOR_ENGINE = 0x40;

  // The tensor operations, in the order in which the masks are tried: the
  // masks overlap (0x23 lies within 0x2B and 0x63, 0x07 meets all of them),
  // so the first that matches decides.
  enum class Operation : std::uint8_t { Execute, GatOperation, VectorOperation, Transpose };

  explicit constexpr EnableBitmap(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const { return value_; }

  constexpr bool is_execute() const { return has_all(0x07); }
  constexpr bool is_gat_operation() const { return has_all(0x2B); }
  constexpr bool is_vector_operation() const { return has_all(0x63); }
  constexpr bool is_transpose() const { return has_all(0x23); }
  // Whether any bit of `stage` is set.
  constexpr bool has(std::uint32_t stage) const { return (value_ & stage) != 0; }

  // The first operation whose mask the bitmap holds, or nothing, which the
  // control-flow engine refuses as "invalid enable bitmap({})".
  constexpr std::optional<Operation> operation() const {
    if (is_execute()) return Operation::Execute;
    if (is_gat_operation()) return Operation::GatOperation;
    if (is_vector_operation()) return Operation::VectorOperation;
    if (is_transpose()) return Operation::Transpose;
    return std::nullopt;
  }

  bool operator==(const EnableBitmap&) const = default;

 private:
  constexpr bool has_all(std::uint32_t mask) const { return (value_ & mask) == mask; }
  std::uint32_t value_;
};

// "0b" and the value in binary, zero-padded to 8 characters in all:
// "0b000111", "0b1100011".
void display_fmt(std::string& out, const EnableBitmap& bitmap);

}  // namespace npu
