#pragma once
// A register number typed by the kind of value the register holds for the
// instruction that names it. The number itself is any 8-bit value; whether it
// lies within the register file is checked where the register is used.

#include <compare>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "isa/values/byte_address.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/param_pairs.hpp"
#include "isa/values/register_value.hpp"
#include "util/debug.hpp"

namespace npu {

// The name under which a register operand's value type appears in texts,
// r3(npu_isa::isa::PeId). One specialization per type a register is read as.
template <class T>
struct RegisterTypeName;

#define NPU_REGISTER_TYPE_NAME(type, text)            \
  template <>                                         \
  struct RegisterTypeName<type> {                     \
    static constexpr std::string_view value = (text); \
  };
NPU_REGISTER_TYPE_NAME(RegisterValue, "npu_isa::syntax::RegisterValue")
NPU_REGISTER_TYPE_NAME(std::uint32_t, "u32")
NPU_REGISTER_TYPE_NAME(std::int32_t, "i32")
NPU_REGISTER_TYPE_NAME(std::int8_t, "i8")
NPU_REGISTER_TYPE_NAME(PeId, "npu_isa::isa::PeId")
NPU_REGISTER_TYPE_NAME(SfrIndex, "npu_isa::isa::SfrIndex")
NPU_REGISTER_TYPE_NAME(CompletionId, "npu_isa::isa::CompletionId")
NPU_REGISTER_TYPE_NAME(ByteAddress<FetchWordAligned>, "npu_isa::isa::ByteAddress<npu_isa::isa::FetchWordAligned>")
NPU_REGISTER_TYPE_NAME(ByteAddress<MacAligned>, "npu_isa::isa::ByteAddress<npu_isa::isa::MacAligned>")
NPU_REGISTER_TYPE_NAME(DramAddressLow, "npu_isa::isa::DramAddressLow")
NPU_REGISTER_TYPE_NAME(DramAddressHigh, "npu_isa::isa::DramAddressHigh")
NPU_REGISTER_TYPE_NAME(DataOffsetSize, "npu_isa::params::DataOffsetSize")
NPU_REGISTER_TYPE_NAME(FetchWriteSize, "npu_isa::params::FetchWriteSize")
NPU_REGISTER_TYPE_NAME(DataConcatLimitSize, "npu_isa::params::DataConcatLimitSize")
NPU_REGISTER_TYPE_NAME(DataRfOffset, "npu_isa::params::DataRfOffset")
#undef NPU_REGISTER_TYPE_NAME

template <class T>
concept RegisterOperandType = requires {
  { RegisterTypeName<T>::value } -> std::convertible_to<std::string_view>;
};

template <RegisterOperandType T>
class RegisterIndex {
 public:
  using ValueType = T;

  static constexpr RegisterIndex from_raw(std::uint8_t number) { return RegisterIndex(number); }
  constexpr std::uint8_t into_raw() const { return number_; }
  auto operator<=>(const RegisterIndex&) const = default;

 private:
  explicit constexpr RegisterIndex(std::uint8_t number) : number_(number) {}
  std::uint8_t number_;
};

// r{number}({type name}).
template <class T>
void display_fmt(std::string& out, const RegisterIndex<T>& index) {
  out += fmt::format("r{}({})", index.into_raw(), RegisterTypeName<T>::value);
}

// RegisterIndex(number).
template <class T>
void debug_fmt(DebugOut& out, const RegisterIndex<T>& index) {
  out.debug_tuple("RegisterIndex").field(index.into_raw()).finish();
}

}  // namespace npu
