#pragma once
// The scalar register file of one running task: `num_registers` 32-bit words.
// A register holds a plain word; the value type of the operand that names it
// gives the word its meaning when it is read. Naming a register beyond the
// file is a broken internal rule (fatal), on read and on write alike.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "isa/values/byte_address.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/int_conversion.hpp"
#include "isa/values/param_pairs.hpp"
#include "isa/values/register_index.hpp"
#include "isa/values/register_value.hpp"
#include "util/checked.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"
#include "util/utils_error.hpp"

namespace npu {

namespace detail {

// How a register word becomes the value type of an operand.
template <class T>
struct RegisterWord;

template <>
struct RegisterWord<std::uint32_t> {
  static std::uint32_t read(std::uint32_t word) { return word; }
};
template <>
struct RegisterWord<std::int32_t> {
  static std::int32_t read(std::uint32_t word) { return static_cast<std::int32_t>(word); }
};
template <>
struct RegisterWord<RegisterValue> {
  static RegisterValue read(std::uint32_t word) { return RegisterValue::from_u32(word); }
};
template <>
struct RegisterWord<DramAddressLow> {
  static DramAddressLow read(std::uint32_t word) { return DramAddressLow::from_raw(word); }
};
template <>
struct RegisterWord<DramAddressHigh> {
  static DramAddressHigh read(std::uint32_t word) { return DramAddressHigh::from_raw(word); }
};
// The word as a signed 32-bit value must lie in -128..127.
template <>
struct RegisterWord<std::int8_t> {
  static std::expected<std::int8_t, TryFromIntError> read(std::uint32_t word) {
    return try_int_from<std::int8_t>(static_cast<std::int32_t>(word));
  }
};
template <class T>
requires std::same_as<T, PeId> || std::same_as<T, SfrIndex> || std::same_as<T, CompletionId>
struct RegisterWord<T> {
  static Result<T> read(std::uint32_t word) { return T::try_from(RegisterValue::from_u32(word)); }
};
template <class T>
requires std::same_as<T, DataOffsetSize> || std::same_as<T, FetchWriteSize> || std::same_as<T, DataConcatLimitSize> ||
    std::same_as<T, DataRfOffset>
struct RegisterWord<T> {
  static T read(std::uint32_t word) { return T::from_u32(word); }
};
template <class A>
struct RegisterWord<ByteAddress<A>> {
  static std::expected<ByteAddress<A>, UtilsError> read(std::uint32_t word) {
    return ByteAddress<A>::checked_from_u32(word);
  }
};

template <class V>
concept RegisterWritable =
    std::same_as<V, std::uint32_t> || std::same_as<V, std::int32_t> || std::same_as<V, RegisterValue>;

void trace_register_write(std::uint8_t number, std::uint32_t word);

}  // namespace detail

class RegisterSet {
 public:
  // The largest file a configuration may ask for; every 8-bit register
  // number lands inside the storage, so the range check is one compare.
  static constexpr std::size_t MAX_REGISTERS = 256;

  // Register i holds words[i]; the task run builds the list (operands first,
  // zeros up to `num_registers`). More than MAX_REGISTERS words are fatal.
  explicit RegisterSet(const std::vector<std::uint32_t>& words);
  // `num_registers` registers, all zero.
  static RegisterSet zeroed();

  // The register's word as T: T itself where every word is a valid T, else
  // the value or the conversion's error (a Report for PeId, SfrIndex and
  // CompletionId, TryFromIntError for i8, UtilsError for byte addresses).
  template <class T>
  auto read(RegisterIndex<T> index) const {
    return detail::RegisterWord<T>::read(word_at(index.into_raw()));
  }

  // Stores the value's 32 bits (signed values in two's complement) and traces
  // "[register] r{}: 0x{:08X}".
  template <class T, detail::RegisterWritable V>
  void write(RegisterIndex<T> index, V value) {
    std::uint32_t word;
    if constexpr (std::same_as<V, RegisterValue>) {
      word = value.to_u32();
    } else {
      word = static_cast<std::uint32_t>(value);
    }
    word_at(index.into_raw()) = word;
    if (trace::enabled()) [[unlikely]]
      detail::trace_register_write(index.into_raw(), word);
  }

  std::size_t size() const { return size_; }
  std::span<const std::uint32_t> words() const { return std::span<const std::uint32_t>(words_).first(size_); }

  // The storage of all MAX_REGISTERS words, for an interpreter that has
  // checked its register numbers against size() and runs only while tracing
  // is off; every 8-bit number indexes it safely.
  std::uint32_t* storage() { return words_.data(); }

 private:
  std::uint32_t& word_at(std::uint8_t number) {
    if (number >= size_) [[unlikely]]
      fatal_index_out_of_bounds(size_, number);
    return words_[number];
  }
  const std::uint32_t& word_at(std::uint8_t number) const {
    if (number >= size_) [[unlikely]]
      fatal_index_out_of_bounds(size_, number);
    return words_[number];
  }

  std::array<std::uint32_t, MAX_REGISTERS> words_{};
  std::size_t size_ = 0;
};

// "[registers]", then "\nr{}: 0x{:08X}" per register; no final line break.
void display_fmt(std::string& out, const RegisterSet& registers);

}  // namespace npu
